// The item editor's form: which fields a type has (the server decides), their
// formats, labels, hints and limits (the server may narrow them), the checks
// with their messages, and the conversion between stored and form values.
const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

export interface FieldSpec {
  name: string;
  secret: boolean;
  format: string | null;
  bound: number | null;
  choices: string[] | null;
  label: string;
  placeholder: string;
  helper: string | null;
  multiline: boolean;
}

export const EXAMPLE_HOST = 'web-1.example.com';
const EXAMPLE_EMAIL = 'asha@example.com';
const EXAMPLE_SIGN_IN = 'https://example.com/login';

const FORMATS: Record<string, string> = {
  urls: 'url_list', host: 'host', port: 'port', protocol: 'choice', expires_on: 'date', totp: 'totp_seed',
  allowed_hosts: 'host_list', injection: 'choice', injection_scheme: 'choice', injection_paths: 'path_list',
  email: 'email', phone: 'phone', country: 'country', number: 'card_number', exp_month: 'card_month',
  exp_year: 'card_year', cvv: 'card_cvv', addresses: 'address_list', services: 'service_list', environment: 'choice',
  os: 'choice', host_fingerprint: 'ssh_fingerprint', jump_host_item_id: 'item_ref', logins: 'login_list', kind: 'choice',
};
const DOCUMENT_FORMATS: Record<string, string> = { category: 'choice', issued_on: 'date', expires_on: 'date' };

export const LIST_FORMATS = new Set(['url_list', 'host_list', 'path_list', 'address_list', 'service_list', 'login_list']);
export const RAW_FIELDS = new Set(['password', 'passphrase', 'value', 'key_material', 'certificate_chain', 'notes', 'body']);
const MULTILINE = new Set(['notes', 'body', 'key_material', 'certificate_chain', 'scopes']);

export const DEFAULT_PORTS: Record<string, number> = {
  ssh: 22, sftp: 22, rdp: 3389, vnc: 5900, https: 443, http: 80, postgres: 5432, mysql: 3306, mongodb: 27017, redis: 6379, ftp: 21,
};

export const CHOICES: Record<string, string[]> = {
  protocol: ['ssh', 'sftp', 'rdp', 'vnc', 'https', 'http', 'postgres', 'mysql', 'mongodb', 'redis', 'ftp', 'other'],
  environment: ['production', 'staging', 'development', 'other'],
  os: ['linux', 'windows', 'macos', 'bsd', 'other'],
  kind: ['ssh_private_key', 'tls_certificate', 'pgp_key', 'service_account', 'other'],
};
export const ADDRESS_KINDS = ['public', 'private', 'other'];
const DOCUMENT_CHOICES: Record<string, string[]> = { category: ['identities', 'marksheets', 'legal'] };

const FIXED_LABELS: Record<string, string> = {
  urls: 'Website', username: 'User name', addresses: 'Addresses', services: 'Services', environment: 'Environment',
  os: 'Operating system', host_fingerprint: 'Host fingerprint', jump_host_item_id: 'Jump host', logins: 'Logins', kind: 'Kind',
  comment: 'Comment', file_name: 'File name', key_material: 'Key', certificate_chain: 'Certificate chain',
  allowed_hosts: 'Only on these sites', scopes: 'Scopes', expires_on: 'Expires on', injection: 'How it is sent',
  injection_name: 'Header or parameter name', injection_scheme: 'Scheme', injection_username: 'User name (Basic)',
  injection_paths: 'Only on these paths', totp: 'Authenticator key', cvv: 'CVV',
};

/** Labels of fields in general, also used for revealed values. */
export const GENERAL_LABELS: Record<string, string> = {
  username: 'User name', password: 'Password', totp: 'One-time code', value: 'Secret', notes: 'Notes',
  private_key: 'Private key', passphrase: 'Key passphrase', body: 'Note', full_name: 'Full name', email: 'Email',
  phone: 'Phone', company: 'Company', address_line1: 'Address', address_line2: 'Address line 2', city: 'City',
  state: 'State', postal_code: 'Postal code', country: 'Country', number: 'Card number', cardholder_name: 'Cardholder',
  exp_month: 'Expiry month', exp_year: 'Expiry year', cvv: 'CVV', host: 'Host', port: 'Port', protocol: 'Protocol',
};
const DOCUMENT_LABELS: Record<string, string> = {
  category: 'Category', issued_on: 'Issued on', expires_on: 'Expires on', number: 'Document number', notes: 'Notes',
};

const HELPERS: Record<string, string> = {
  urls: 'The sign-in page. Add another for each address it uses.',
  totp: 'Optional. The one-time codes are then shown here.',
  allowed_hosts: 'Optional. Filled only on these sites; empty: any https page you choose.',
  addresses: 'Public, private or other — at least one.',
  services: 'Optional. A port left empty is the protocol’s usual one.',
  logins: 'A password or a key from your Keys, for each login.',
  host_fingerprint: 'Optional. Check it the first time you connect.',
  jump_host_item_id: 'Optional. Vidor’s SSH goes through this server first, each server with its own login.',
  key_material: 'Paste it, or choose the key file.',
  cvv: 'Optional. Storing it needs your confirmation and your phone.',
  exp_year: 'Four digits.',
  country: 'Two letters.',
  phone: 'With the country code.',
};
const DOCUMENT_HELPERS: Record<string, string> = {
  issued_on: 'Optional. YYYY-MM-DD.', expires_on: 'Optional. YYYY-MM-DD.', number: 'Optional. Kept sealed.',
};

export const PLACEHOLDERS: Record<string, string> = {
  host: '203.0.113.10 or ' + EXAMPLE_HOST, private_host: '10.0.0.5', port: '22', username: 'ubuntu',
  host_fingerprint: 'SHA256:…', url: EXAMPLE_SIGN_IN, urls: EXAMPLE_SIGN_IN, number: '4242 4242 4242 4242',
  exp_month: 'MM', exp_year: 'YYYY', cvv: '123', email: EXAMPLE_EMAIL, phone: '+91 98765 43210', country: 'IN',
  totp: 'KQ7T NW4R ZCUE 6LMA', allowed_hosts: 'example.com', injection_paths: '/v1/charges', expires_on: 'YYYY-MM-DD',
  password: 'Type it, or Generate', passphrase: 'The key’s passphrase, if it has one',
  key_material: '-----BEGIN OPENSSH PRIVATE KEY-----…', certificate_chain: '-----BEGIN CERTIFICATE-----…',
  full_name: 'Asha Rao', cardholder_name: 'ASHA RAO', company: 'Example Ltd', address_line1: '12 MG Road',
  city: 'Bengaluru', postal_code: '560001', value: 'The secret itself', comment: 'deploy key for web-1',
  notes: 'Anything else worth keeping', body: 'Write the note',
};
const DOCUMENT_PLACEHOLDERS: Record<string, string> = {
  issued_on: '2020-01-31', expires_on: '2030-01-31', number: 'The number printed on it', notes: 'Anything worth keeping with it',
};

export const MESSAGES = {
  host: 'That isn’t an IP address or a domain name.',
  port: 'A port is a number from 1 to 65535.',
  ssh_key: 'That isn’t an SSH private key.',
  addresses_required: 'Add at least one address.',
  url: 'That isn’t a web address. Start it with https://.',
  host_list: `Each one is a name like ${EXAMPLE_HOST}, with an optional :port.`,
  path: 'Each path starts with /, like /v1/charges.',
  email: 'That isn’t an email address.',
  phone: 'That isn’t a phone number. Use 7 to 15 digits, with an optional +.',
  country: 'Use the two-letter country code, like IN, GB or US.',
  card_number: 'That card number doesn’t check out. Check it against the card.',
  card_month: 'The month is a number from 1 to 12.',
  card_year: 'The year is four digits, this year or later.',
  card_cvv: 'The security code is the 3 or 4 digits on the card.',
  date: 'Write the date as YYYY-MM-DD.',
  totp_seed: 'That isn’t an authenticator key: it is the letters and digits shown beside the QR code.',
  ssh_fingerprint: 'That isn’t an SSH fingerprint (SHA256:… or MD5:…).',
  choice: 'Choose one of the options.',
  title: 'Give it a name.',
  login_username: 'Add the user name.',
  logins_required: 'Add at least one login.',
  service_twice: 'That service is listed twice.',
  card_required: 'A payment card needs its number.',
  expiry_pair: 'The expiry is a month and a year: give both, or neither.',
  key_required: 'Add the key: paste it, or choose its file.',
  passphrase_alone: 'A passphrase opens a key: add the key, or remove the passphrase.',
  tls_key: 'That isn’t a private key (PEM).',
  pgp_key: 'That isn’t a PGP private key.',
  service_account: 'That isn’t a service-account JSON file.',
} as const;

const tooLong = (n: number) => `At most ${n} characters.`;

function defaultLabel(name: string): string {
  if (GENERAL_LABELS[name]) return GENERAL_LABELS[name];
  const s = name.replace(/_/g, ' ');
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const integerAt = (v: unknown): number | null => (typeof v === 'number' && Number.isInteger(v) && v > 0 ? v : null);

/** The form of an item type, in form order; empty for a type the vault does not serve. */
export function fieldSpecs(type: string, answer: unknown): FieldSpec[] {
  const a = isObject(answer) ? answer : {};
  const entry = isObject(a.types) ? a.types[type] : undefined;
  if (!isObject(entry)) return [];
  const settings = isObject(a.settings) ? a.settings : {};
  const formats = isObject(settings.formats) ? settings.formats : {};
  const derived = new Set([...strings(entry.derived), ...strings(isObject(settings.derived) ? settings.derived[type] : undefined)]);
  const formatKey = (name: string) => (typeof formats[name] === 'string' ? formats[name] : name);
  const dynamic = (name: string) => formatKey(name) === 'dynamic_db' || formatKey(name) === 'ssh_certificates';
  const isDocument = type === 'document';
  const bounds = isObject(settings.fields) && isObject(settings.fields[type]) ? settings.fields[type] : {};
  const serverChoices = isObject(settings.choices) ? settings.choices : {};

  const spec = (name: string, secret: boolean): FieldSpec => {
    const format = typeof formats[name] === 'string' ? formats[name] : (isDocument ? DOCUMENT_FORMATS[name] : FORMATS[name]) ?? null;
    const side = isObject(bounds[secret ? 'secret' : 'public']) ? bounds[secret ? 'secret' : 'public'] : {};
    let choices: string[] | null = null;
    if (format === 'choice') {
      const server = strings(serverChoices[name]);
      choices = (isDocument && DOCUMENT_CHOICES[name]) || (Array.isArray(serverChoices[name]) ? server : null) || CHOICES[name] || null;
    }
    const label = (isDocument && DOCUMENT_LABELS[name]) || FIXED_LABELS[name] || defaultLabel(name);
    let placeholder = (isDocument && DOCUMENT_PLACEHOLDERS[name]) || PLACEHOLDERS[name] || '';
    if (name === 'username' && type === 'login') placeholder = EXAMPLE_EMAIL;
    const helper = (isDocument ? DOCUMENT_HELPERS[name] : undefined) ?? HELPERS[name] ?? null;
    return { name, secret, format, bound: integerAt(side[name]), choices, label, placeholder, helper, multiline: MULTILINE.has(name) };
  };

  const out = [
    ...strings(entry.public).filter((n) => !derived.has(n) && !dynamic(n)).map((n) => spec(n, false)),
    ...strings(entry.secret).filter((n) => !derived.has(n)).map((n) => spec(n, true)),
  ];
  const at = out.findIndex((s) => s.name === 'allowed_hosts');
  if (at >= 0) out.push(...out.splice(at, 1));
  return out;
}

// --------------------------------------------------------------- checks

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

function isIPv6(s: string): boolean {
  if (!/^[0-9A-Fa-f:.]+$/.test(s) || !s.includes(':')) return false;
  try { return new URL(`http://[${s}]/`).hostname.length > 2; } catch { return false; }
}

export function isValidHost(value: string): boolean {
  const h = value.trim();
  if (h.length < 1 || h.length > 253) return false;
  if (IPV4.test(h) || isIPv6(h)) return true;
  if (/^[\d.]+$/.test(h)) return false;
  const name = h.endsWith('.') ? h.slice(0, -1) : h;
  return name.split('.').every((l) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(l));
}

const validPort = (s: string) => /^\d{1,5}$/.test(s) && Number(s) >= 1 && Number(s) <= 65535;

function hostWithPort(entry: string): boolean {
  const bracket = /^\[([^\]]+)\](?::(\d+))?$/.exec(entry);
  if (bracket) return isIPv6(bracket[1]) && (bracket[2] === undefined || validPort(bracket[2]));
  const colon = entry.lastIndexOf(':');
  if (colon >= 0 && entry.indexOf(':') === colon) return isValidHost(entry.slice(0, colon)) && validPort(entry.slice(colon + 1));
  return isValidHost(entry);
}

function isWebAddress(entry: string): boolean {
  try {
    const u = new URL(entry);
    return (u.protocol === 'https:' || u.protocol === 'http:') && u.hostname !== '' && u.username === '' && u.password === '';
  } catch { return false; }
}

function isPath(entry: string): boolean {
  return entry.startsWith('/') && !/[?#\s]/.test(entry) && !entry.includes('//') && !entry.split('/').includes('..');
}

function luhn(digits: string): boolean {
  let sum = 0;
  for (let i = 0; i < digits.length; i++) {
    let d = Number(digits[digits.length - 1 - i]);
    if (i % 2 === 1) { d *= 2; if (d > 9) d -= 9; }
    sum += d;
  }
  return sum % 10 === 0;
}

function isCalendarDay(s: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d;
}

const isPhone = (s: string) => /^\+?[\d ().\/-]+$/.test(s) && (s.match(/\d/g)?.length ?? 0) >= 7 && (s.match(/\d/g)?.length ?? 0) <= 15;
const isEmail = (s: string) => /^[^\s@]+@[^\s@]+$/.test(s) && (() => { const d = s.slice(s.indexOf('@') + 1); const i = d.indexOf('.'); return i > 0 && !d.endsWith('.'); })();
const isTotpSeed = (s: string) => /^[A-Z2-7]{16,128}$/.test(s.replace(/[\s-]/g, '').toUpperCase().replace(/=+$/, ''));
const isFingerprint = (s: string) => /^SHA256:[A-Za-z0-9+/]{43}=?$/.test(s) || /^MD5:[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){15}$/.test(s);
const PEM_PRIVATE = /-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----/;
const PGP_PRIVATE = /-----BEGIN PGP PRIVATE KEY BLOCK-----/;

function keyMaterialError(value: string, kind: unknown): string | null {
  switch (kind) {
    case 'tls_certificate': return PEM_PRIVATE.test(value) ? null : MESSAGES.tls_key;
    case 'pgp_key': return PGP_PRIVATE.test(value) ? null : MESSAGES.pgp_key;
    case 'service_account':
      try { const v = JSON.parse(value); return isObject(v) ? null : MESSAGES.service_account; } catch { return MESSAGES.service_account; }
    case 'other': return null;
    default: return PEM_PRIVATE.test(value) ? null : MESSAGES.ssh_key;
  }
}

const isEmpty = (v: unknown) => v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0);
const blank = (v: unknown) => text(v).trim() === '';

type Entry = Record<string, any>;

function servicesError(entries: Entry[]): string | null {
  const seen = new Set<string>();
  for (const s of entries) {
    const protocol = text(s.protocol).trim();
    const port = text(s.port).trim();
    if (!protocol && !port) continue;
    if (port && !validPort(port)) return MESSAGES.port;
    if (!port && DEFAULT_PORTS[protocol] === undefined) return MESSAGES.port;
    const key = JSON.stringify([protocol, port ? Number(port) : DEFAULT_PORTS[protocol], text(s.address).trim()]);
    if (seen.has(key)) return MESSAGES.service_twice;
    seen.add(key);
  }
  return null;
}

const loginCounts = (l: Entry) => !blank(l.username) || !blank(l.password) || !blank(l.key_item_id) || !blank(l.label);

export function validateField(spec: FieldSpec, value: unknown, all: Record<string, unknown> = {}, now: Date = new Date()): string | null {
  if (isEmpty(value)) return null;
  if (typeof value === 'string' && spec.bound !== null && value.length > spec.bound) return tooLong(spec.bound);
  if (spec.name === 'key_material') return keyMaterialError(text(value), all.kind);
  const entries = (Array.isArray(value) ? value : []) as any[];
  const lines = entries.map((e) => text(e).trim()).filter((e) => e);
  const t = text(value).trim();
  switch (spec.format) {
    case 'host': return isValidHost(t) ? null : MESSAGES.host;
    case 'port': return validPort(t) ? null : MESSAGES.port;
    case 'url_list': return lines.every(isWebAddress) ? null : MESSAGES.url;
    case 'host_list': return lines.every(hostWithPort) ? null : MESSAGES.host_list;
    case 'path_list': return lines.every(isPath) ? null : MESSAGES.path;
    case 'email': return isEmail(t) ? null : MESSAGES.email;
    case 'phone': return isPhone(t) ? null : MESSAGES.phone;
    case 'country': return /^[A-Za-z]{2}$/.test(t) ? null : MESSAGES.country;
    case 'card_number': {
      const d = t.replace(/[\s-]/g, '');
      return /^\d{12,19}$/.test(d) && luhn(d) ? null : MESSAGES.card_number;
    }
    case 'card_month': return /^\d{1,2}$/.test(t) && Number(t) >= 1 && Number(t) <= 12 ? null : MESSAGES.card_month;
    case 'card_year': {
      const y = now.getFullYear();
      return /^\d{4}$/.test(t) && Number(t) >= y && Number(t) <= y + 30 ? null : MESSAGES.card_year;
    }
    case 'card_cvv': return /^\d{3,4}$/.test(t) ? null : MESSAGES.card_cvv;
    case 'date': return isCalendarDay(t) ? null : MESSAGES.date;
    case 'totp_seed': return isTotpSeed(t) ? null : MESSAGES.totp_seed;
    case 'ssh_fingerprint': return isFingerprint(t) ? null : MESSAGES.ssh_fingerprint;
    case 'choice': return !spec.choices || spec.choices.includes(t) ? null : MESSAGES.choice;
    case 'address_list':
      return entries.every((e) => blank(e?.host) || isValidHost(text(e.host))) ? null : MESSAGES.host;
    case 'service_list': return servicesError(entries.filter(isObject));
    case 'login_list':
      return entries.filter(isObject).every((l) => !loginCounts(l) || !blank(l.username)) ? null : MESSAGES.login_username;
    default: return null;
  }
}

export type Mode = 'create' | 'edit';

export function validateItem(
  type: string, specs: readonly FieldSpec[], title: string, values: Record<string, unknown>, mode: Mode, titleMax = 200,
  now: Date = new Date(),
): Record<string, string> {
  const errors: Record<string, string> = {};
  if (title.trim() === '') errors.title = MESSAGES.title;
  else if (title.trim().length > titleMax) errors.title = tooLong(titleMax);
  for (const spec of specs) {
    const m = validateField(spec, values[spec.name], values, now);
    if (m) errors[spec.name] = m;
  }
  const has = (name: string) => specs.some((s) => s.name === name);
  const list = (name: string) => (Array.isArray(values[name]) ? (values[name] as Entry[]) : []);
  if (type === 'server') {
    if (has('addresses') && !errors.addresses && !list('addresses').some((a) => !blank(a?.host))) errors.addresses = MESSAGES.addresses_required;
    if (mode === 'create' && has('logins') && !errors.logins && !list('logins').some((l) => isObject(l) && loginCounts(l))) {
      errors.logins = MESSAGES.logins_required;
    }
    if (mode === 'create' && has('private_key') && !isEmpty(values.passphrase) && isEmpty(values.private_key)) {
      errors.passphrase = MESSAGES.passphrase_alone;
    }
  }
  if (type === 'payment_card') {
    if (mode === 'create' && blank(values.number) && !errors.number) errors.number = MESSAGES.card_required;
    const month = !blank(values.exp_month);
    const year = !blank(values.exp_year);
    if (month !== year && !errors.exp_month && !errors.exp_year) errors.exp_year = MESSAGES.expiry_pair;
  }
  if (type === 'key' && mode === 'create' && has('key_material') && isEmpty(values.key_material)) errors.key_material = MESSAGES.key_required;
  return errors;
}

// ------------------------------------------------------------ form values

const emptyLogin = () => ({ label: '', username: '', password: '', key_item_id: '', service: '' });

export function blankValues(specs: readonly FieldSpec[], type = ''): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const s of specs) {
    if (s.format === 'address_list') out[s.name] = [{ kind: 'public', host: '' }];
    else if (s.format === 'service_list') out[s.name] = [];
    else if (s.format === 'login_list') out[s.name] = [emptyLogin()];
    else if (s.format && LIST_FORMATS.has(s.format)) out[s.name] = [''];
    else if (s.name === 'kind' && s.choices?.length) out[s.name] = s.choices[0];
    else if (type === 'document' && s.name === 'category') out[s.name] = 'identities';
    else out[s.name] = '';
  }
  return out;
}

export function editValues(specs: readonly FieldSpec[], fields: Record<string, unknown> = {}): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const s of specs) {
    const v = fields[s.name];
    if (s.secret) out[s.name] = s.format && LIST_FORMATS.has(s.format) ? [] : '';
    else if (s.format === 'address_list') {
      out[s.name] = (Array.isArray(v) ? v : []).filter(isObject).map((a) => ({ kind: text(a.kind) || 'public', host: text(a.host) }));
    } else if (s.format === 'service_list') {
      out[s.name] = (Array.isArray(v) ? v : []).filter(isObject).map((x) => ({ protocol: text(x.protocol), port: text(x.port), address: text(x.address) }));
    } else if (s.format === 'login_list') {
      out[s.name] = (Array.isArray(v) ? v : []).filter(isObject).map((l) => ({
        label: text(l.label), username: text(l.username), password: '', key_item_id: text(l.key_item_id), service: text(l.service),
      }));
    } else if (s.format && LIST_FORMATS.has(s.format)) out[s.name] = (Array.isArray(v) ? v : []).map(text);
    else out[s.name] = text(v);
  }
  return out;
}

const octets = (h: string) => h.split('.').map(Number);

export function addressKind(host: string): 'private' | 'public' {
  const h = host.trim().toLowerCase();
  if (IPV4.test(h)) {
    const [a, b] = octets(h);
    if (a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254) ||
      (a === 100 && b >= 64 && b <= 127)) return 'private';
    return 'public';
  }
  if (isIPv6(h) && (/^(fc|fd|fe8|fe9|fea|feb)/.test(h) || h === '::1')) return 'private';
  return 'public';
}

export function payloadValue(spec: FieldSpec, value: unknown): unknown {
  const entries = (Array.isArray(value) ? value : []) as any[];
  switch (spec.format) {
    case 'url_list': case 'host_list': case 'path_list':
      return entries.map((e) => text(e).trim()).filter((e) => e);
    case 'address_list':
      return entries.filter((a) => isObject(a) && !blank(a.host))
        .map((a) => ({ kind: text(a.kind) || addressKind(text(a.host)), host: text(a.host).trim() }));
    case 'service_list':
      return entries.filter((s) => isObject(s) && !blank(s.protocol)).map((s) => {
        const protocol = text(s.protocol).trim();
        const out: Record<string, unknown> = { protocol };
        const port = text(s.port).trim();
        if (port) out.port = Number(port);
        else if (DEFAULT_PORTS[protocol] !== undefined) out.port = DEFAULT_PORTS[protocol];
        out.address = blank(s.address) ? null : Number(text(s.address).trim());
        return out;
      });
    case 'login_list':
      return entries.filter((l) => isObject(l) && loginCounts(l)).map((l) => {
        const out: Record<string, unknown> = {};
        if (!blank(l.label)) out.label = text(l.label).trim();
        out.username = text(l.username).trim();
        if (!isEmpty(l.password)) out.password = l.password;
        if (!blank(l.key_item_id)) out.key_item_id = text(l.key_item_id);
        if (!blank(l.service)) out.service = Number(text(l.service).trim());
        return out;
      });
    case 'port': { const t = text(value).trim(); return t ? Number(t) : ''; }
    default: return RAW_FIELDS.has(spec.name) ? text(value) : text(value).trim();
  }
}

const emptyPayload = (v: unknown) => v === '' || (Array.isArray(v) && v.length === 0);

export function changedFields(
  specs: readonly FieldSpec[], values: Record<string, unknown>, mode: Mode, earlier: Record<string, unknown> = {},
): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const spec of specs) {
    const now = payloadValue(spec, values[spec.name]);
    if (mode === 'create' || spec.secret) {
      if (!emptyPayload(now)) out[spec.name] = now;
      continue;
    }
    if (JSON.stringify(now) !== JSON.stringify(payloadValue(spec, earlier[spec.name]))) out[spec.name] = now;
  }
  return out;
}

// ------------------------------------------------- dynamic secret shapes

export interface EngineLimits {
  dynamic_db: Record<string, number>;
  ssh_certificates: Record<string, number>;
}

const ENGINE_DEFAULTS: EngineLimits = {
  dynamic_db: {
    database_max: 63, templates_max: 10, template_name_max: 64, groups_max: 10, connection_limit_max: 50,
    connection_limit_default: 5, ttl_minutes_default: 15, ttl_minutes_max: 60,
  },
  ssh_certificates: { principals_max: 15, ttl_minutes_default: 10, ttl_minutes_max: 60 },
};

export function engineLimits(settings: unknown): EngineLimits {
  const given = isObject(settings) && isObject(settings.engine_shapes) ? settings.engine_shapes : {};
  const merge = (name: keyof EngineLimits) => {
    const out = { ...ENGINE_DEFAULTS[name] };
    const g = isObject(given[name]) ? given[name] : {};
    for (const k of Object.keys(out)) if (Number.isInteger(g[k])) out[k] = g[k];
    return out;
  };
  return { dynamic_db: merge('dynamic_db'), ssh_certificates: merge('ssh_certificates') };
}

const intOrNull = (v: unknown): number | null | undefined => (v === undefined || v === null ? null : Number.isInteger(v) ? (v as number) : undefined);

export function readDynamicDb(v: unknown) {
  if (!isObject(v) || typeof v.database !== 'string' || !Array.isArray(v.templates)) return null;
  const templates = [];
  for (const t of v.templates) {
    if (!isObject(t) || typeof t.name !== 'string') return null;
    if (t.member_of !== undefined && (!Array.isArray(t.member_of) || t.member_of.some((m: unknown) => typeof m !== 'string'))) return null;
    if (t.connection_limit !== undefined && !Number.isInteger(t.connection_limit)) return null;
    templates.push({ name: t.name, member_of: t.member_of ?? [], connection_limit: t.connection_limit ?? 5, write: t.write === true });
  }
  const ttl = intOrNull(v.ttl_minutes);
  if (ttl === undefined) return null;
  const out: Record<string, unknown> = { database: v.database, templates, ttl_minutes: ttl };
  if (typeof v.require_ssl === 'boolean') out.require_ssl = v.require_ssl;
  return out as { database: string; templates: { name: string; member_of: string[]; connection_limit: number; write: boolean }[]; ttl_minutes: number | null; require_ssl?: boolean };
}

export function readSshCertificates(v: unknown) {
  if (!isObject(v) || !Array.isArray(v.principals) || v.principals.some((p: unknown) => typeof p !== 'string')) return null;
  const ttl = intOrNull(v.ttl_minutes);
  if (ttl === undefined) return null;
  return { principals: v.principals as string[], ttl_minutes: ttl };
}

export function dynamicSecretLines(fields: unknown): { label: string; text: string }[] {
  const f = isObject(fields) ? fields : {};
  const out: { label: string; text: string }[] = [];
  const db = readDynamicDb(f.dynamic_db);
  if (db) {
    out.push({
      label: 'Short-lived database logins',
      text: `Database ${db.database} · ${db.templates.map((t) => t.name).join(', ')} · each login lasts ${db.ttl_minutes ?? 15} min`,
    });
  }
  const ssh = readSshCertificates(f.ssh_certificates);
  if (ssh) {
    out.push({ label: 'Short-lived SSH certificates', text: `${ssh.principals.join(', ')} · each certificate lasts ${ssh.ttl_minutes ?? 10} min` });
  }
  return out;
}
