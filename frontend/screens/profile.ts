// The profile section: who the person is, how they sign in, their devices
// and the last month's activity, read from the vault's profile answer, with
// links to the web console for every change.
import { icon } from '../ui/icons';
import { button, element, notice, replace_children, spinner, type Child } from '../ui/kit';

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const textOrNull = (v: unknown): string | null => text(v) || null;

export interface Profile {
  person: { display_name: string; email: string; email_verified: boolean; phone: string | null; member_since: string | null };
  sign_in: { has_password: boolean; factors: { kind: string; label: string; added_on: string | null }[] };
  devices: { id: string; kind: string; name: string; current: boolean; last_used_at: string | null }[];
  activity: { kind: string; text: string; at: string | null }[];
}

export type ProfilePane = { phase: 'loading' } | { phase: 'ready'; profile: Profile } | { phase: 'error'; message: string };

const listOf = (v: unknown) => (Array.isArray(v) ? v.filter(isObject) : []);

/** The profile answer, or null when it does not name the person. */
export function readProfile(value: unknown): Profile | null {
  if (!isObject(value) || !isObject(value.person)) return null;
  const p = value.person;
  const signIn = isObject(value.sign_in) ? value.sign_in : {};
  return {
    person: {
      display_name: text(p.display_name), email: text(p.email), email_verified: p.email_verified === true,
      phone: textOrNull(p.phone), member_since: textOrNull(p.member_since),
    },
    sign_in: {
      has_password: signIn.has_password === true,
      factors: listOf(signIn.factors).filter((f) => text(f.kind))
        .map((f) => ({ kind: text(f.kind), label: text(f.label), added_on: textOrNull(f.added_on) })),
    },
    devices: listOf(value.devices).filter((d) => text(d.id))
      .map((d) => ({ id: text(d.id), kind: text(d.kind), name: text(d.name), current: d.current === true, last_used_at: textOrNull(d.last_used_at) })),
    activity: listOf(value.activity).filter((e) => text(e.text))
      .map((e) => ({ kind: text(e.kind), text: text(e.text), at: textOrNull(e.at) })),
  };
}

/** Day, short month and year; a date alone is read as local midnight. Null for what is no date. */
export function dateWords(value: string | null, withTime = false): string | null {
  if (!value) return null;
  const dateOnly = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  const d = dateOnly ? new Date(Number(dateOnly[1]), Number(dateOnly[2]) - 1, Number(dateOnly[3])) : new Date(value);
  if (Number.isNaN(d.getTime())) return null;
  const options: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', year: 'numeric' };
  if (withTime && !dateOnly) Object.assign(options, { hour: 'numeric', minute: '2-digit' });
  return d.toLocaleString(undefined, options);
}

export function initials(name: string, email: string): string {
  const words = name.split(/\s+/).filter((w) => w);
  const picked = words.length >= 2 ? words[0][0] + words[words.length - 1][0] : (words[0] ?? email).slice(0, 2);
  return picked.toUpperCase() || '?';
}

const FACTOR_WORDS: Record<string, string> = {
  totp: 'Authenticator app', passkey: 'Passkey', sms: 'Text message',
  approval_app: 'Quorel Authenticator approvals', approval_browser: 'Browser approvals',
};
const factorIcon = (kind: string) => (kind === 'passkey' ? 'fingerprint' : kind.startsWith('approval') ? 'phone' : 'shield');

const DEVICE_WORDS: Record<string, [string, string]> = {
  desktop: ['laptop', 'Computer'], browser: ['globe', 'Browser'], phone: ['phone', 'Phone · Quorel Authenticator'],
  approval_browser: ['globe', 'Browser approvals'],
};

/** The word and icon of a device's kind; an unknown kind keeps its name, with a laptop. */
export function deviceWords(kind: string): { icon: string; word: string } {
  const known = Object.hasOwn(DEVICE_WORDS, kind) ? DEVICE_WORDS[kind] : null;
  return known ? { icon: known[0], word: known[1] } : { icon: 'laptop', word: kind || 'Device' };
}

export interface ProfileActions { web(path: string): void; retry(): void }

const prow = (iconName: string, main: Child, detail: Child, right: Child = null, attrs: Record<string, unknown> = {}) =>
  element('div', { class: 'srow', ...attrs }, element('span', { class: 'tile' }, icon(iconName, 18)),
    element('div', { class: 'grow min0' }, element('div', { class: 'strong' }, main), detail ? element('div', { class: 'd' }, detail) : null), right);

function ready(p: Profile, computer: string, a: ProfileActions): Child[] {
  const person = p.person;
  const since = dateWords(person.member_since);
  const head = element('div', { class: 'card phead' },
    element('span', { class: 'avatar lg', 'aria-hidden': 'true' }, initials(person.display_name, person.email)),
    element('div', { class: 'grow min0' },
      element('h3', { class: 't-title ell' }, person.display_name || person.email),
      element('div', { class: 'row-c' }, element('span', { class: 'ell' }, person.email),
        person.email_verified
          ? element('span', { class: 'tone-success row-c', role: 'img', 'aria-label': 'Verified', title: 'Verified' }, icon('check', 16))
          : element('span', { class: 'badge' }, 'Not verified')),
      person.phone ? element('div', { class: 'row-c muted' }, icon('phone', 16), person.phone) : null,
      since ? element('div', { class: 'muted' }, `Member since ${since}`) : null),
    button('Edit profile on the web', 'outline sm', () => a.web('/account/profile'), { icon: 'link' }));
  const factors = p.sign_in.factors.length
    ? p.sign_in.factors.map((f) => {
      const added = dateWords(f.added_on);
      return prow(factorIcon(f.kind), f.label || (FACTOR_WORDS[f.kind] ?? f.kind), `${FACTOR_WORDS[f.kind] ?? f.kind}${added ? ` · Added ${added}` : ''}`);
    })
    : prow('shield', 'No second step yet', 'Add an authenticator app or a passkey in My account on the web.');
  const devices = p.devices.map((d) => {
    const w = deviceWords(d.kind);
    const used = dateWords(d.last_used_at, true);
    return prow(w.icon, [d.current ? computer || d.name : d.name, d.current ? element('span', { class: 'badge' }, 'This computer') : null],
      `${w.word}${used ? ` · Last used ${used}` : ''}`, null, { 'data-device': d.id });
  });
  const activity = p.activity.length
    ? p.activity.map((e) => prow(e.kind === 'sign_in' ? 'user' : 'phone', e.text, dateWords(e.at, true)))
    : prow('clock', 'Nothing in the last 30 days', null);
  return [
    head,
    element('h4', { class: 'psec' }, 'Sign-in & security'),
    element('div', { class: 'card rows' },
      prow('key', 'Password', p.sign_in.has_password ? 'Set' : 'Not set — you sign in another way',
        button('Change password on the web', 'ghost sm', () => a.web('/account/security'), { icon: 'link' })),
      factors,
      element('div', { class: 'srow end' }, button('Security settings on the web', 'outline sm', () => a.web('/account/security'), { icon: 'link' }))),
    element('h4', { class: 'psec' }, 'Devices'),
    element('div', { class: 'card rows' }, devices,
      element('div', { class: 'srow' }, element('div', { class: 'grow d' }, 'To disconnect another device, use Devices in My account.'),
        button('Manage devices on the web', 'outline sm', () => a.web('/account/devices'), { icon: 'link' }))),
    element('h4', { class: 'psec' }, 'Recent activity'),
    element('div', { class: 'card rows' }, activity),
  ];
}

export function profile_screen(host: HTMLElement, pane: ProfilePane, computer: string, a: ProfileActions, right: Child): void {
  let body: Child;
  if (pane.phase === 'loading') body = element('div', { class: 'card' }, element('p', { class: 'foot row-c' }, spinner(), 'Reading your profile…'));
  else if (pane.phase === 'error') {
    body = notice('warn', 'alert', null, pane.message, element('div', { class: 'btns' },
      button('Try again', 'outline sm', a.retry, { icon: 'refresh' }),
      button('Open My account on the web', 'ghost sm', () => a.web('/account'), { icon: 'link' })));
  } else body = ready(pane.profile, computer, a);
  replace_children(host,
    element('div', { class: 'toolbar' }, element('h2', { class: 't-headline row-c' }, icon('user', 20), 'Profile'), element('span', { class: 'grow' }), right),
    element('div', { class: 'profile' }, body));
}
