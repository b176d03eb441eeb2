// The vault section's detail: the chosen item's header, its action buttons and
// the card of its type. What is on screen (a code, shown identity or card
// values, a device-only secret) comes in the view; the controller's detail
// state decides it. Further cards of an item (its files, "Available on") are
// handed in as built elements and drawn where their kind of item puts them.
import { DEFAULT_PORTS, dynamicSecretLines, fieldSpecs, GENERAL_LABELS } from '../logic/fields';
import {
  brandName, canEdit, canShare, canShowHistory, hostsOf, isDeviceOnly, isShared, isUseOnly, KEY_KINDS, ownerOnly, profileOf,
  sharedBadge, shownSecretFields, typeIcon, typeLabel, usernameOf, VERDICTS, healthOf, type Item, type Types,
} from '../logic/items';
import { remainingText } from '../logic/lock';
import { icon } from '../ui/icons';
import { button, element, icon_button, notice, replace_children, type Child } from '../ui/kit';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

export const DOTS = '•'.repeat(12);
export const SHORT_DOTS = '•'.repeat(8);
const COPY_FOOT = ' Copies are hidden from clipboard history and cleared after 30 s if the clipboard still holds them. Every password, code or secret read shows in your vault’s activity.';
const NOT_COPIED = 'Not copied on the desktop';

/** What the detail shows of an item at this moment. */
export interface DetailView {
  item: Item;
  types: Types;
  /** The vault answer: settings, `cards_enabled`, `org_sharing_enabled`, `health`, favourites served. */
  answer: Record<string, unknown>;
  locked: boolean;
  /** "until you lock it", "for the next <period>" or "for the next <n> minutes". */
  unlockWords: string;
  busy: string | null;
  code: { value: string; left: number; total: number } | null;
  codeError: string | null;
  identity: Record<string, string> | null;
  card: { values: Record<string, string>; left: number } | null;
  /** A shown secret of a device-only item. */
  local: { field: string; value: unknown } | null;
  confirmDelete: boolean;
  confirmKeep: boolean;
  /** Which of the optional buttons this build and vault offer. */
  offers: { deviceCommands: boolean; sendToServer: boolean; shareWithAgents: boolean };
  /** Whether keeping a vault item here or moving a device-only one to the vault is blocked, and why. */
  keepBlocked?: string | null;
  moveBlocked?: string | null;
  /** Cards drawn after the type card ("Available on" before it, for vault items). */
  before?: Child[];
  after?: Child[];
}

export interface DetailActions {
  edit(): void;
  trash(): void;
  confirmDelete(on: boolean): void;
  moveToSync?(): void;
  moveToDevice?(): void;
  confirmMove(on: boolean): void;
  showLocal(field: string): void;
  copy(field: string): void;
  showCode(): void;
  favourite(): void;
  showIdentity(): void;
  hideIdentity(): void;
  copyValue(value: string, label: string): void;
  showCard(): void;
  hideCard(): void;
  copyCardNumber(): void;
  share(): void;
  history(): void;
  trail(): void;
  openSite(url: string): void;
  sendToServer?(): void;
  shareWithAgents?(): void;
}

// ------------------------------------------------------------------ rows

interface RowOptions { hint?: Child; action?: Child; mono?: boolean; wrap?: boolean; muted?: boolean; mark?: Record<string, string> }

/** A labelled row: the value is titled with itself when it is text. */
export function frow(label: string, value: Child, o: RowOptions = {}): HTMLElement {
  const cls = ['v', o.mono ? 'mono' : '', o.muted ? 'muted' : '', o.wrap ? '' : 'ell'].filter((c) => c).join(' ');
  return element('div', { class: o.wrap ? 'frow wrap' : 'frow', ...(o.mark ?? {}) },
    element('div', { class: 'l' }, label),
    element('div', { class: 'm min0' },
      element('div', { class: cls, title: typeof value === 'string' ? value : null }, value),
      o.hint ? element('div', { class: 'hint' }, o.hint) : null),
    o.action ? element('div', { class: 'a' }, o.action) : null);
}

const dots = (n = DOTS) => element('span', { class: 'dots', 'aria-label': 'Hidden' }, n);

/** A copy button for a secret: while locked it asks the phone first. */
export function secretCopy(label: string, locked: boolean, onClick: () => void, disabled = false): HTMLButtonElement {
  return button(label, locked ? 'outline sm' : 'secondary sm', onClick, { icon: locked ? 'phone' : 'copy', disabled });
}

const plainCopy = (onClick: () => void, label = 'Copy') => button(label, 'secondary sm', onClick, { icon: 'copy' });
const lockedHint = (v: DetailView) => (v.locked ? `Asks your phone first, then copies ${v.unlockWords}` : null);
const card = (...rows: Child[]) => element('div', { class: 'card rows fcard' }, rows);
const heading = (t: string, ...extra: Child[]) => element('div', { class: 'sechd row-c' }, element('h3', { class: 't-headline grow' }, t), extra);
const footnote = (...t: Child[]) => element('p', { class: 'fnote foot' }, t);

// ---------------------------------------------------------------- header

function placeBadge(item: Item): Child {
  if (isShared(item)) return element('span', { class: 'badge' }, icon('users', 14), sharedBadge(item));
  if (item.vidor?.kind === 'organization') {
    return element('span', { class: 'badge' }, icon('building', 14), item.vidor.name?.trim() || profileOf(item).label);
  }
  return 'My vault';
}

const favouritesServed = (items: unknown) => Array.isArray(items) && items.some((i) => isObject(i) && 'favourite' in i);

function header(v: DetailView, a: DetailActions): HTMLElement {
  const { item, types } = v;
  const owner = ownerOnly(item, types);
  const verdict = healthOf(item, v.answer.health);
  const served = favouritesServed(v.answer.items) && 'favourite' in item;
  const fav = item.favourite === true;
  const blocked = !served || item.vidor?.kind === 'organization' || isShared(item) || isDeviceOnly(item);
  const label = !served ? 'Favourites are not available from your vault yet' : fav ? 'Remove from favourites' : 'Add to favourites';
  return element('div', { class: 'dh' },
    element('span', { class: owner ? 'tile lg acc' : 'tile lg' }, icon(typeIcon(item.item_type), 24)),
    element('div', { class: 'grow min0' },
      element('h2', { class: 't-title clamp3', title: item.title }, item.title),
      // A device-only item's place is the footnote's badge below.
      element('div', { class: 'sub row-c' }, typeLabel(item.item_type), isDeviceOnly(item) ? null : [' · ', placeBadge(item)],
        verdict ? [' · ', element('span', { class: `verdict ${VERDICTS[verdict].tone}` }, VERDICTS[verdict].label)] : null),
      isDeviceOnly(item)
        ? element('p', { class: 'foot row-c' }, element('span', { class: 'badge' }, icon('laptop', 14), 'This device only'),
          element('span', null, 'Kept only on this computer — never synced, never used by an agent'))
        : owner ? element('p', { class: 'foot row-c' }, icon('lock', 14), element('span', null, 'Only you — never shared with an agent')) : null),
    icon_button(fav ? 'starFilled' : 'star', label, () => a.favourite(), { tone: 'starred', pressed: fav, disabled: blocked }));
}

// --------------------------------------------------------------- actions

function actions(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const busy = v.busy !== null;
  if (isDeviceOnly(item)) {
    if (v.confirmDelete) {
      return element('div', { class: 'btns dact' }, notice('danger', 'alert', 'Delete it from this computer?',
        'It is kept nowhere else, so it cannot be restored.',
        element('div', { class: 'btns gap-t' },
          button('Delete', 'danger sm', () => a.trash(), { icon: 'trash', disabled: busy }),
          button('Keep it', 'outline sm', () => a.confirmDelete(false), { disabled: busy }))));
    }
    const toFiles = item.item_type === 'document' || (item.files?.length ?? 0) > 0;
    const blocked = v.moveBlocked ?? null;
    return [
      element('div', { class: 'btns dact' },
        button('Edit', 'outline sm', () => a.edit(), { icon: 'pencil', disabled: busy }),
        a.moveToSync ? button(toFiles ? 'Move to File Manager' : 'Move to Sync', 'secondary sm', () => a.moveToSync!(),
          { icon: 'refresh', disabled: busy || blocked !== null, title: blocked ?? undefined }) : null,
        button('Delete from this device', 'dangerout sm', () => a.confirmDelete(true), { icon: 'trash', disabled: busy })),
      blocked && a.moveToSync ? footnote(blocked) : null,
    ];
  }
  const orgSharing = v.answer.org_sharing_enabled === true;
  const sharing = canShare(item, orgSharing);
  const history = canShowHistory(item);
  const offered: Child[] = [
    sharing ? button('Share…', 'outline sm', () => a.share(), { icon: 'share', title: 'Sharing is managed on the web — opens this item in Quorel on the web' }) : null,
    sharing ? button('Share trail…', 'outline sm', () => a.trail(), { icon: 'clock', title: 'Opens this item’s share trail in Quorel on the web' }) : null,
    history ? button('History…', 'outline sm', () => a.history(), { icon: 'clock', title: 'Opens this item in Quorel on the web, where its earlier versions are' }) : null,
    v.offers.sendToServer && a.sendToServer && (item.item_type === 'api_secret' || item.item_type === 'login')
      ? button('Send to a server…', 'outline sm', () => a.sendToServer!(), { icon: 'server', title: 'Write this secret into an env file on a server of your vault — your phone approves, it is never shown' }) : null,
    v.offers.shareWithAgents && a.shareWithAgents
      ? button('Let my AI agents use this…', 'outline sm', () => a.shareWithAgents!(), { icon: 'phone', title: 'An AI agent you connected uses it without seeing it — your phone approves' }) : null,
  ];
  const notes: Child[] = [
    sharing ? footnote(icon('external', 14), ' Sharing is managed on the web.') : null,
    history ? footnote('Every change keeps the earlier version. Open History to see or restore one.') : null,
  ];
  if (!canEdit(item, v.types)) {
    return [element('div', { class: 'btns dact' }, offered), notes];
  }
  if (v.confirmKeep) {
    if (v.keepBlocked) {
      return element('div', { class: 'btns dact' }, notice('warn', 'alert', 'This item has files', v.keepBlocked,
        element('div', { class: 'btns gap-t' }, button('OK', 'outline sm', () => a.confirmMove(false)))));
    }
    const files = typeof item.attachment_count === 'number' && item.attachment_count > 0 ? item.attachment_count : 0;
    const filesText = files ? ` Its ${files === 1 ? 'file is' : `${files} files are`} copied here first — your phone asks once.` : '';
    return element('div', { class: 'btns dact' }, notice('info', 'info', 'Keep it only on this computer?',
      'It leaves your vault (to its trash, restorable on the web) and your other devices. Only this computer will have it, sealed here; only agents running here can use it, with your approval.' + filesText,
      element('div', { class: 'btns gap-t' },
        button('Keep only here', 'primary sm', () => a.moveToDevice?.(), { icon: 'lock', disabled: busy || !a.moveToDevice }),
        button('Cancel', 'outline sm', () => a.confirmMove(false), { disabled: busy }))));
  }
  const personal = (item.vidor?.kind ?? 'personal') === 'personal' && !isShared(item);
  return [
    element('div', { class: 'btns dact' },
      button('Edit', 'outline sm', () => a.edit(), { icon: 'pencil', disabled: busy }),
      offered,
      personal && v.offers.deviceCommands && a.moveToDevice
        ? button('Keep only on this computer', 'secondary sm', () => a.confirmMove(true), { icon: 'lock', disabled: busy }) : null,
      button(v.busy === 'trash' ? 'Moving to trash…' : 'Move to trash', 'dangerout sm', () => a.trash(), { icon: 'trash', disabled: busy })),
    notes,
  ];
}

// ----------------------------------------------------------------- cards

const copyable = (item: Item, field: string) => (item.copyable ?? []).includes(field);
const secretSet = (item: Item, field: string) => (item.secret_fields_set ?? []).includes(field);
const fieldsOf = (item: Item): Record<string, any> => (isObject(item.fields) ? item.fields : {});
const hasNotes = (item: Item) => text(fieldsOf(item).notes).trim() !== '' || secretSet(item, 'notes');

function notesSection(item: Item): Child {
  if (!hasNotes(item)) return null;
  return [heading('Notes'), card(frow('Notes', 'Read in the Quorel console — notes are not shown on the desktop.', { muted: true, wrap: true }))];
}

function passwordRow(v: DetailView, a: DetailActions, field: string, what: 'password' | 'secret'): Child {
  const { item } = v;
  const label = what === 'password' ? 'Password' : 'Secret';
  if (!secretSet(item, field) && !copyable(item, field)) return null;
  const org = item.vidor?.kind === 'organization';
  const nothing = org && (item.copyable ?? []).length === 0;
  if (nothing || !copyable(item, field)) {
    return frow(label, dots(), {
      action: button(what === 'password' ? 'Copy password' : 'Copy secret', 'secondary sm', null, { icon: 'copy', disabled: true }),
      hint: element('span', { class: 'row-c' }, icon('building', 14), `Your organisation lets you see this item, not copy its ${what}.`),
    });
  }
  return frow(label, dots(), {
    action: secretCopy(what === 'password' ? 'Copy password' : 'Copy secret', v.locked, () => a.copy(field)),
    hint: lockedHint(v),
  });
}

/** The code ring: red at 5 s or less, amber at 10 s or less. */
export function codeRing(left: number, total: number): HTMLElement {
  const r = 12;
  const round = 2 * Math.PI * r;
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('width', '30');
  svg.setAttribute('height', '30');
  svg.setAttribute('viewBox', '0 0 30 30');
  svg.setAttribute('aria-hidden', 'true');
  const track = document.createElementNS(ns, 'circle');
  const arc = document.createElementNS(ns, 'circle');
  for (const c of [track, arc]) {
    c.setAttribute('cx', '15'); c.setAttribute('cy', '15'); c.setAttribute('r', String(r));
  }
  track.setAttribute('class', 'track');
  arc.setAttribute('class', 'arc');
  arc.setAttribute('stroke-dasharray', `${(round * Math.max(0, Math.min(1, left / Math.max(1, total)))).toFixed(2)} ${round.toFixed(2)}`);
  arc.setAttribute('transform', 'rotate(-90 15 15)');
  svg.append(track, arc);
  const tone = left <= 5 ? 'neg' : left <= 10 ? 'cau' : 'pri';
  return element('span', { class: `cring ${tone}`, role: 'img', 'aria-label': `${left} seconds left` }, svg, element('span', { class: 'cs' }, left));
}

function codeRow(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  if (!copyable(item, 'totp')) return null;
  if (v.locked || !v.code) {
    return frow('One-time code', element('span', { class: 'muted mono' }, '••• •••'), {
      action: button('Show code', v.locked ? 'outline sm' : 'secondary sm', () => a.showCode(), { icon: v.locked ? 'phone' : 'eye' }),
      hint: v.codeError ?? element('span', { class: 'row-c' }, icon('phone', 14), 'Codes are read from your vault while unlocked'),
    });
  }
  const c = v.code.value;
  return frow('One-time code', element('span', { class: 'code mono', 'data-code': '' }, `${c.slice(0, 3)} ${c.slice(3)}`), {
    action: element('span', { class: 'row-c' }, codeRing(v.code.left, v.code.total), plainCopy(() => a.copy('totp'), 'Copy code')),
  });
}

function loginCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const user = usernameOf(item);
  const site = (Array.isArray(fieldsOf(item).urls) ? fieldsOf(item).urls : []).find((u: unknown) => typeof u === 'string' && u.trim());
  return [
    heading('Sign-in'),
    card(
      user ? frow('User name', user, { action: plainCopy(() => a.copy('username')) }) : null,
      passwordRow(v, a, 'password', 'password'),
      codeRow(v, a),
      site ? frow('Website', site) : null),
    notesSection(item),
    footnote(COPY_FOOT),
  ];
}

function serviceText(s: any, addresses: any[]): string {
  const proto = text(s?.protocol).toLowerCase();
  const port = text(s?.port) || (Object.hasOwn(DEFAULT_PORTS, proto) ? String(DEFAULT_PORTS[proto]) : '');
  let out = [proto.toUpperCase(), port].filter((x) => x).join(' ');
  // A service names its address by its place in the address list.
  const at = s?.address;
  const addr = typeof at === 'number' && Number.isInteger(at) ? addresses[at] : undefined;
  if (isObject(addr) && text(addr.host)) out += ` on ${text(addr.host)}`;
  return out;
}

function serverCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const f = fieldsOf(item);
  const addresses: any[] = Array.isArray(f.addresses) ? f.addresses : [];
  const services: any[] = Array.isArray(f.services) ? f.services : [];
  const kinds: Record<string, string> = { private: 'Private', public: 'Public', other: 'Other' };
  const rows: Child[] = addresses.filter(isObject).map((ad, i) => frow(`${kinds[text(ad.kind)] ?? 'Other'} address`, text(ad.host), {
    mono: true, action: plainCopy(() => a.copyValue(text(ad.host), `address ${i + 1}`)),
  }));
  if (services.length) rows.push(frow('Services', services.map((s) => serviceText(s, addresses)).join(' · '), { wrap: true }));
  const plain: [string, string, boolean?][] = [['environment', 'Environment'], ['os', 'Operating system'], ['host_fingerprint', 'Host fingerprint', true], ['host', 'Host'], ['port', 'Port']];
  for (const [key, label, mono] of plain) if (text(f[key])) rows.push(frow(label, text(f[key]), { mono }));
  for (const line of dynamicSecretLines(f)) rows.push(frow(line.label, line.text, { wrap: true, hint: 'Change it in your vault on the web' }));
  if (copyable(item, 'username')) {
    rows.push(frow('User name', dots(SHORT_DOTS), {
      action: secretCopy('Copy', v.locked, () => a.copy('username')),
      hint: v.locked ? 'A server’s user name is a secret field — asks your phone' : null,
    }));
  } else if (usernameOf(item)) rows.push(frow('User name', usernameOf(item)!, { action: plainCopy(() => a.copy('username')) }));
  rows.push(passwordRow(v, a, 'password', 'password'));
  if (secretSet(item, 'private_key')) rows.push(frow('Private key', NOT_COPIED, { muted: true, hint: 'A later version lends it to SSH through Quorel Vidor’s own agent (Phase 2).' }));
  const warning = item.ssh_login_cannot_sign_in === true ? element('div', { class: 'notice neutral', 'data-server-login-warning': '' }, icon('alert', 20),
    element('div', null, 'This server’s SSH login has a user name but no password and no key. Unless the server trusts one of your vault signing keys or Vidor SSH certificates, it cannot sign in: every SSH use, and every secret sent to a file on it, will fail. Edit the login and add its password.',
      canEdit(item, v.types) ? element('div', { class: 'btns gap-t' }, button('Add its password', 'outline sm', () => a.edit(), { icon: 'key' })) : null)) : null;
  const ownerNote = item.ssh_login_why === 'key_owner_only' ? element('p', { class: 'foot' },
    'You sign in with this login’s key from your own Quorel Vidor app (Send to a server…). An AI agent uses it only after you approve on your phone, for a time you choose, where your Vidor has that turned on; otherwise, for agents, give the login a password or let it use Vidor SSH certificates.') : null;
  return [warning, ownerNote, heading('Server'), card(rows), notesSection(item), footnote(COPY_FOOT)];
}

function apiSecretCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const host = hostsOf(item)[0];
  const field = secretSet(item, 'value') || copyable(item, 'value') ? 'value' : secretSet(item, 'secret') || copyable(item, 'secret') ? 'secret' : 'value';
  return [
    heading('API secret'),
    card(host ? frow('Service', host) : null, passwordRow(v, a, field, 'secret') ?? frow('Secret', NOT_COPIED, { muted: true })),
    notesSection(item),
    footnote(COPY_FOOT),
  ];
}

function noteCard(): Child {
  return element('div', { class: 'card centred fcard note' },
    element('span', { class: 'tile lg' }, icon('note', 24)),
    element('h3', { class: 't-headline' }, 'Read this note in the Quorel console'),
    element('p', { class: 'muted' }, 'A note’s text is not shown or copied on the desktop in this version — only its title is listed here.'));
}

/** The identity fields that hold a value and may be copied (all of them when none is listed as copyable). */
export function identityFields(item: Item, types: Types): string[] {
  const set = shownSecretFields(item, types);
  const list = item.copyable ?? [];
  return list.length === 0 ? set : set.filter((f) => list.includes(f));
}

function labelOf(field: string, type: string, answer: unknown): string {
  return fieldSpecs(type, answer).find((s) => s.name === field)?.label ?? GENERAL_LABELS[field] ?? field.replace(/_/g, ' ').replace(/^./, (c) => c.toUpperCase());
}

function identityCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const fields = identityFields(item, v.types);
  const shown = v.identity !== null && !v.locked;
  const busy = v.busy !== null;
  const toggle = shown
    ? button('Hide', 'ghost sm', () => a.hideIdentity(), { icon: 'eyeOff' })
    : button('Show details', 'ghost sm', () => a.showIdentity(), { icon: v.locked ? 'phone' : 'eye', disabled: busy || fields.length === 0 });
  const rows = fields.map((f) => {
    const label = labelOf(f, item.item_type, v.answer);
    if (!shown) return frow(label, dots(SHORT_DOTS));
    const value = v.identity![f];
    return value ? frow(label, value, { wrap: true, action: plainCopy(() => a.copyValue(value, label)) }) : frow(label, '—', { muted: true });
  });
  return [
    heading('Details', toggle),
    card(rows.length ? rows : element('p', { class: 'muted pad' }, 'No details saved.')),
    footnote('Every field is sealed in your vault; only the title is readable without unlocking. Shown inside your unlock window — no second prompt.'),
  ];
}

function cardCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const f = fieldsOf(item);
  const brand = brandName(f.brand) || 'Card';
  const last4 = text(f.last4).trim() || '••••';
  const shown = v.card;
  const off = v.answer.cards_enabled === false;
  const val = (k: string) => shown?.values[k] ?? '';
  const number = shown && val('number') ? val('number').replace(/\s+/g, '').replace(/(.{4})(?=.)/g, '$1 ') : `•••• •••• •••• ${last4}`;
  const month = val('exp_month').padStart(2, '0');
  const year = val('exp_year').slice(-2);
  const expiry = shown ? (val('exp_month') && val('exp_year') ? `${month}/${year}` : '—') : '••/••';
  const face = element('div', { class: 'ccard', role: 'img', 'aria-label': `${brand} card ending ${last4}` },
    element('div', { class: 'row-c' }, element('span', { class: 'strong grow' }, brand.toUpperCase()),
      shown ? element('span', { class: 'pill ok slim' }, 'Shown for ', element('span', { 'data-cardleft': '' }, remainingText(shown.left)))
        : element('span', { class: 'pill slim' }, icon('lock', 14), 'Hidden')),
    element('div', { class: 'cnum mono' }, number),
    element('div', { class: 'row-c cfacts' },
      element('div', { class: 'grow min0' }, element('div', { class: 't-over' }, 'Cardholder'), element('div', { class: 'ell' }, shown ? val('cardholder_name') || '—' : '••••••')),
      element('div', null, element('div', { class: 't-over' }, 'Expires'), element('div', { class: 'mono' }, expiry)),
      element('div', null, element('div', { class: 't-over' }, 'CVV'), element('div', { class: 'mono' }, shown ? val('cvv') || '—' : '•••'))));
  const buttons = off ? null : shown
    ? element('div', { class: 'btns' }, button('Hide', 'outline', () => a.hideCard(), { icon: 'eyeOff' }),
      button('Copy number', 'secondary', () => a.copyCardNumber(), { icon: 'phone' }))
    : element('div', { class: 'btns' }, button('Show card details', 'primary', () => a.showCard(), { icon: 'phone', disabled: v.busy !== null }));
  return [
    element('div', { class: 'cardwrap' }, face, buttons),
    off ? notice('neutral', 'info', 'Your organisation switched cards off', `The card stays listed as ${brand} •••• ${last4}, but its details are not shown or copied.`)
      : footnote('Showing or copying the full number asks your phone — every time, even while your vault is unlocked. Shown for one minute, then hidden. Never kept on this computer.'),
  ];
}

function keyCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const f = fieldsOf(item);
  const kind = text(f.kind);
  const pub = text(f.public_key) || text(f.public_key_openssh);
  const rows: Child[] = [frow('Kind', kind ? KEY_KINDS[kind] ?? kind : 'Key')];
  if (text(f.algorithm)) rows.push(frow('Algorithm', text(f.algorithm)));
  if (text(f.fingerprint)) rows.push(frow('Fingerprint', text(f.fingerprint), { mono: true }));
  if (pub) rows.push(frow('Public key', pub, { mono: true, action: plainCopy(() => a.copyValue(pub, 'public key')) }));
  for (const [key, label] of [['subject', 'Subject'], ['expires_on', 'Expires on'], ['comment', 'Comment']]) if (text(f[key])) rows.push(frow(label, text(f[key])));
  rows.push(frow('Private key', NOT_COPIED, { muted: true, hint: 'A later version lends it to SSH through Quorel Vidor’s own agent.' }));
  return [heading('Key'), card(rows)];
}

function otherCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const fields = item.copyable ?? [];
  const rows = fields.length
    ? fields.map((f) => frow(labelOf(f, item.item_type, v.answer), dots(), { action: secretCopy('Copy', v.locked, () => a.copy(f)), hint: lockedHint(v) }))
    : [frow('Secret', NOT_COPIED, { muted: true, hint: 'A later version lends signing keys through Quorel Vidor’s own agent (Phase 2).' })];
  return [heading(typeLabel(item.item_type)), card(rows)];
}

function useOnlyCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const f = fieldsOf(item);
  const badge = element('span', { class: 'badge' }, icon('lock', 14), 'Use only');
  const rows: Child[] = [];
  if (usernameOf(item)) rows.push(frow('User name', usernameOf(item)!));
  const secretLabel = item.item_type === 'login' ? 'Password' : item.item_type === 'api_secret' ? 'Secret' : item.item_type === 'server' ? 'Sign-in' : null;
  if (secretLabel) rows.push(frow(secretLabel, dots(), { action: badge }));
  const urls: unknown[] = Array.isArray(f.urls) ? f.urls : [];
  const first = urls.find((u): u is string => typeof u === 'string' && u.trim() !== '');
  if (first) rows.push(frow('Website', first));
  else if (hostsOf(item)[0]) rows.push(frow('Service', hostsOf(item)[0]));
  let open: Child = null;
  if (first && /^https:/i.test(first.trim())) {
    let host: string | null = null;
    try { host = new URL(first.trim()).host || null; } catch { host = null; }
    open = button(host ? `Open ${host}` : 'Open the site', 'primary sm', () => a.openSite(first.trim()),
      { icon: 'external', title: 'Opens the sign-in page in your browser, where Quorel Vidor fills it' });
  }
  const owner = sharedBadge(item).replace(/^Shared by /, '').replace(/ · use only$/, '');
  const how = item.item_type === 'login'
    ? 'Quorel Vidor in your browser fills it on the sign-in page. It is not shown in any app — the sign-in page itself receives it to sign you in.'
    : ['api_secret', 'server', 'key'].includes(item.item_type)
      ? 'Use it through an AI agent you connected (MCP) — the value stays on the server and is never shown to you.'
      : 'It can be used, never shown or copied.';
  return [
    heading('Use only'),
    element('div', { 'data-shared-body': '' }, card(rows)),
    open ? element('div', { class: 'btns' }, open) : null,
    notice('info', 'users', 'How you use it', `${how} Only ${owner} can see its value. ${owner} decides how long, from where and on which devices you can use it.`),
    footnote(' Every use is checked against the share’s conditions and shows in its owner’s activity.'),
  ];
}

/** A public value as one line: lists joined by " · ", records in lists as their values joined by spaces. */
export function publicText(value: unknown): string {
  if (Array.isArray(value)) {
    return value.map((e) => (isObject(e) ? Object.values(e).map(text).filter((x) => x).join(' ') : text(e))).filter((x) => x).join(' · ');
  }
  if (isObject(value)) return Object.values(value).map(text).filter((x) => x).join(' ');
  return text(value);
}

const DOCUMENT_CATEGORY_NAMES: Record<string, string> = { identities: 'Identities', marksheets: 'Marksheets', legal: 'Legal' };

function deviceCard(v: DetailView, a: DetailActions): Child {
  const { item } = v;
  const f = fieldsOf(item);
  const rows: Child[] = [];
  for (const [name, value] of Object.entries(f)) {
    const shown = item.item_type === 'document' && name === 'category' ? DOCUMENT_CATEGORY_NAMES[text(value)] ?? text(value) : publicText(value);
    if (shown.trim()) rows.push(frow(labelOf(name, item.item_type, v.answer), shown, { wrap: true }));
  }
  const set = item.secret_fields_set ?? [];
  const order = shownSecretFields(item, v.types);
  const secrets = [...order, ...set.filter((s) => !order.includes(s))];
  for (const field of secrets) {
    if (field === 'logins') {
      const logins = v.local?.field === 'logins' && Array.isArray(v.local.value) ? v.local.value as any[] : null;
      if (!logins) {
        rows.push(frow('Logins', dots(SHORT_DOTS), { action: button('Show', 'outline sm', () => a.showLocal('logins'), { icon: v.locked ? 'phone' : 'eye' }) }));
        continue;
      }
      logins.forEach((l, i) => {
        const user = text(l?.username);
        const password = text(l?.password);
        rows.push(frow(text(l?.label).trim() || user || `Login ${i + 1}`, user || '—', {
          action: element('span', { class: 'btns' },
            user ? plainCopy(() => a.copyValue(user, 'user name')) : null,
            password ? button('Copy password', 'secondary sm', () => a.copyValue(password, 'password'), { icon: 'copy' }) : null),
        }));
      });
      continue;
    }
    rows.push(frow(labelOf(field, item.item_type, v.answer), dots(), {
      action: secretCopy('Copy', v.locked, () => a.copy(field)),
      hint: v.locked ? 'Unlock first — then copied from this computer’s own store' : null,
    }));
  }
  return [
    card(rows.length ? rows : element('p', { class: 'muted pad' }, 'Nothing saved but its title.')),
    v.after ?? null,
    footnote(' Kept only on this computer, sealed with a key your system keeps. It is gone if this computer is lost or wiped. Move it to Sync to keep it in your vault.'),
  ];
}

function typeCard(v: DetailView, a: DetailActions): Child {
  switch (v.item.item_type) {
    case 'login': return loginCard(v, a);
    case 'server': return serverCard(v, a);
    case 'api_secret': return apiSecretCard(v, a);
    case 'secure_note': return noteCard();
    case 'identity': return identityCard(v, a);
    case 'payment_card': return cardCard(v, a);
    case 'key': return keyCard(v, a);
    default: return otherCard(v, a);
  }
}

/** Draws the detail of one item into its host. */
export function item_detail(host: HTMLElement, v: DetailView, a: DetailActions): void {
  const { item } = v;
  let body: Child;
  if (isUseOnly(item)) body = [header(v, a), useOnlyCard(v, a)];
  else if (isDeviceOnly(item)) body = [header(v, a), actions(v, a), deviceCard(v, a)];
  else body = [header(v, a), actions(v, a), v.before ?? null, typeCard(v, a), v.after ?? null];
  replace_children(host, element('div', { class: 'dbody', 'data-detail': item.id, 'data-type': item.item_type }, body));
}
