import { describe, expect, it } from 'vitest';
import {
  addressKind, blankValues, changedFields, dynamicSecretLines, editValues, engineLimits, fieldSpecs, MESSAGES, payloadValue,
  validateField, validateItem, type FieldSpec,
} from '../../frontend/logic/fields';

const NOW = new Date(2026, 5, 1);
const spec = (name: string, format: string | null, over: Partial<FieldSpec> = {}): FieldSpec => ({
  name, secret: false, format, bound: null, choices: null, label: name, placeholder: '', helper: null, multiline: false, ...over,
});
const check = (name: string, format: string | null, value: unknown, all: Record<string, unknown> = {}, over: Partial<FieldSpec> = {}) =>
  validateField(spec(name, format, over), value, all, NOW);

const answer = {
  types: {
    login: { public: ['allowed_hosts', 'username', 'urls', 'strength'], secret: ['password', 'totp'], derived: ['strength'] },
    server: { public: ['addresses', 'services', 'protocol', 'engine', 'dynamic_db'], secret: ['private_key', 'passphrase'] },
    document: { public: ['category', 'issued_on'], secret: ['number'] },
  },
  settings: {
    formats: { engine: 'ssh_certificates', username: 'email' },
    derived: { login: ['urls'] },
    fields: { login: { public: { username: 64 }, secret: { password: 128 } } },
    choices: { protocol: ['ssh', 'rdp'] },
  },
};

describe('fieldSpecs', () => {
  it('leaves out derived and dynamic fields, puts secrets after, allowed_hosts last', () => {
    expect(fieldSpecs('login', answer).map((s) => [s.name, s.secret])).toEqual([
      ['username', false], ['password', true], ['totp', true], ['allowed_hosts', false],
    ]);
    expect(fieldSpecs('server', answer).map((s) => s.name)).toEqual(['addresses', 'services', 'protocol', 'private_key', 'passphrase']);
  });

  it('lets the server’s settings override formats, bounds and choices', () => {
    const login = Object.fromEntries(fieldSpecs('login', answer).map((s) => [s.name, s]));
    expect(login.username).toMatchObject({ format: 'email', bound: 64, label: 'User name', placeholder: 'asha@example.com' });
    expect(login.password).toMatchObject({ bound: 128, placeholder: 'Type it, or Generate' });
    expect(login.totp).toMatchObject({ format: 'totp_seed', bound: null, label: 'Authenticator key' });
    const protocol = fieldSpecs('server', answer).find((s) => s.name === 'protocol')!;
    expect(protocol.choices).toEqual(['ssh', 'rdp']);
    expect(fieldSpecs('server', { types: answer.types }).find((s) => s.name === 'protocol')!.choices).toContain('mongodb');
  });

  it('gives documents their own formats, labels and choices', () => {
    const doc = fieldSpecs('document', { ...answer, settings: { choices: { category: ['x'] } } });
    expect(doc.map((s) => [s.name, s.format, s.label])).toEqual([
      ['category', 'choice', 'Category'], ['issued_on', 'date', 'Issued on'], ['number', null, 'Document number'],
    ]);
    expect(doc[0].choices).toEqual(['identities', 'marksheets', 'legal']);
    expect(doc[2].helper).toBe('Optional. Kept sealed.');
  });

  it('serves no form for a type the vault does not serve', () => {
    expect(fieldSpecs('key', answer)).toEqual([]);
    expect(fieldSpecs('login', null)).toEqual([]);
  });
});

describe('validateField, every message', () => {
  it.each([
    ['host', 'host', '999.1.1.1', MESSAGES.host],
    ['host', 'host', '1.2.3', MESSAGES.host],
    ['host', 'host', '-web.example.com', MESSAGES.host],
    ['port', 'port', '65536', MESSAGES.port],
    ['port', 'port', '0', MESSAGES.port],
    ['key_material', null, 'ssh-ed25519 AAAA', MESSAGES.ssh_key],
    ['urls', 'url_list', ['https://ok.example.com', 'ftp://x.example.com'], MESSAGES.url],
    ['urls', 'url_list', ['https://user:pw@x.example.com'], MESSAGES.url],
    ['allowed_hosts', 'host_list', ['a.example.com:99999'], MESSAGES.host_list],
    ['injection_paths', 'path_list', ['/v1/../admin'], MESSAGES.path],
    ['injection_paths', 'path_list', ['/v1?x=1'], MESSAGES.path],
    ['email', 'email', 'asha@example.', MESSAGES.email],
    ['phone', 'phone', '+91 (98) 76', MESSAGES.phone],
    ['phone', 'phone', '98+7654321', MESSAGES.phone],
    ['country', 'country', 'IND', MESSAGES.country],
    ['number', 'card_number', '4242 4242 4242 4241', MESSAGES.card_number],
    ['exp_month', 'card_month', '13', MESSAGES.card_month],
    ['exp_year', 'card_year', '2025', MESSAGES.card_year],
    ['exp_year', 'card_year', '2057', MESSAGES.card_year],
    ['cvv', 'card_cvv', '12', MESSAGES.card_cvv],
    ['expires_on', 'date', '2024-02-30', MESSAGES.date],
    ['totp', 'totp_seed', 'KQ7T NW4R ZCUE 6LM1', MESSAGES.totp_seed],
    ['host_fingerprint', 'ssh_fingerprint', 'SHA256:short', MESSAGES.ssh_fingerprint],
    ['os', 'choice', 'plan9', MESSAGES.choice],
    ['addresses', 'address_list', [{ host: '10.0.0.5' }, { host: 'bad host' }], MESSAGES.host],
    ['services', 'service_list', [{ protocol: 'other', port: '' }], MESSAGES.port],
    ['services', 'service_list', [{ protocol: 'ssh', port: '' }, { protocol: 'ssh', port: '22' }], MESSAGES.service_twice],
    ['logins', 'login_list', [{ label: 'deploy', username: ' ' }], MESSAGES.login_username],
    ['title', null, 'x'.repeat(11), 'At most 10 characters.'],
  ])('%s (%s) refuses %j', (name, format, value, want) => {
    expect(check(name, format, value, {}, name === 'os' ? { choices: ['linux'] } : name === 'title' ? { bound: 10 } : {})).toBe(want);
  });

  it.each([
    ['tls_certificate', '-----BEGIN CERTIFICATE-----', MESSAGES.tls_key],
    ['tls_certificate', '-----BEGIN EC PRIVATE KEY-----\nMHc', null],
    ['pgp_key', '-----BEGIN PGP PUBLIC KEY BLOCK-----', MESSAGES.pgp_key],
    ['pgp_key', '-----BEGIN PGP PRIVATE KEY BLOCK-----', null],
    ['service_account', '["not", "an object"]', MESSAGES.service_account],
    ['service_account', '{"type": "service_account"}', null],
    ['other', 'anything at all', null],
    ['ssh_private_key', '-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl', null],
    [undefined, '-----BEGIN private key-----', MESSAGES.ssh_key],
  ])('judges key material against the kind %s', (kind, value, want) => {
    expect(check('key_material', null, value, { kind })).toBe(want);
  });

  it.each([
    ['host', 'host', 'web-1.example.com.'],
    ['host', 'host', '2001:db8::1'],
    ['host', 'host', '203.0.113.10'],
    ['port', 'port', '65535'],
    ['allowed_hosts', 'host_list', ['a.example.com:8443', '[2001:db8::1]:443', ' ', 'b.example.com']],
    ['number', 'card_number', '4242-4242 4242-4242'],
    ['expires_on', 'date', '2024-02-29'],
    ['totp', 'totp_seed', 'kq7t nw4r zcue 6lma=='],
    ['host_fingerprint', 'ssh_fingerprint', 'SHA256:' + 'A'.repeat(43) + '='],
    ['host_fingerprint', 'ssh_fingerprint', 'MD5:' + Array(16).fill('aB').join(':')],
    ['phone', 'phone', '+91 98765 43210'],
    ['exp_year', 'card_year', '2056'],
    ['services', 'service_list', [{ protocol: 'ssh', port: '' }, { protocol: 'ssh', port: '22', address: '1' }]],
    ['logins', 'login_list', [{ label: '', username: '', password: '' }]],
    ['anything', 'url_list', []],
    ['anything', 'host', ''],
  ])('%s (%s) accepts %j', (name, format, value) => {
    expect(check(name, format, value)).toBeNull();
  });
});

describe('validateItem', () => {
  const server = [spec('addresses', 'address_list'), spec('logins', 'login_list'), spec('private_key', null, { secret: true }),
    spec('passphrase', null, { secret: true })];
  const card = [spec('number', 'card_number', { secret: true }), spec('exp_month', 'card_month'), spec('exp_year', 'card_year')];
  const key = [spec('kind', 'choice'), spec('key_material', null, { secret: true })];

  it.each([
    ['no title', 'login', [], '  ', {}, 'create', { title: MESSAGES.title }],
    ['a title too long', 'login', [], 'x'.repeat(6), {}, 'create', { title: 'At most 5 characters.' }],
    ['a server with nothing', 'server', server, 'S', { addresses: [{ host: '' }], logins: [{}], passphrase: 'p' }, 'create',
      { addresses: MESSAGES.addresses_required, logins: MESSAGES.logins_required, passphrase: MESSAGES.passphrase_alone }],
    ['a server edited without addresses', 'server', server, 'S', { addresses: [], logins: [], passphrase: 'p' }, 'edit',
      { addresses: MESSAGES.addresses_required }],
    ['a bad address is the only error', 'server', server, 'S', { addresses: [{ host: '1.2.3' }], logins: [{ username: 'u' }] }, 'create',
      { addresses: MESSAGES.host }],
    ['a card without number', 'payment_card', card, 'C', { exp_month: '4' }, 'create',
      { number: MESSAGES.card_required, exp_year: MESSAGES.expiry_pair }],
    ['a card edited with a bad month', 'payment_card', card, 'C', { exp_month: '13' }, 'edit', { exp_month: MESSAGES.card_month }],
    ['a new key without material', 'key', key, 'K', { kind: 'ssh_private_key', key_material: '' }, 'create',
      { key_material: MESSAGES.key_required }],
    ['a key edited without material', 'key', key, 'K', { kind: 'ssh_private_key', key_material: '' }, 'edit', {}],
  ])('%s', (_w, type, specs, title, values, mode, want) => {
    expect(validateItem(type, specs as FieldSpec[], title, values, mode as 'create' | 'edit', 5, NOW)).toEqual(want);
  });
});

describe('form values and payloads', () => {
  const specs = [
    spec('urls', 'url_list'), spec('addresses', 'address_list'), spec('services', 'service_list'), spec('logins', 'login_list'),
    spec('kind', 'choice', { choices: ['ssh_private_key', 'other'] }), spec('port', 'port'), spec('username', null),
    spec('password', null, { secret: true }), spec('notes', null, { secret: true }),
  ];

  it('starts a new form with one entry per list and the first kind', () => {
    expect(blankValues(specs)).toEqual({
      urls: [''], addresses: [{ kind: 'public', host: '' }], services: [],
      logins: [{ label: '', username: '', password: '', key_item_id: '', service: '' }],
      kind: 'ssh_private_key', port: '', username: '', password: '', notes: '',
    });
  });

  it('never loads secrets into an edit form', () => {
    const values = editValues(specs, { urls: ['https://a.example.com'], addresses: [{ host: 'h' }], services: [{ protocol: 'ssh', port: 2222 }],
      port: 22, username: 'asha', password: 'hunter2' });
    expect(values).toMatchObject({ urls: ['https://a.example.com'], addresses: [{ kind: 'public', host: 'h' }],
      services: [{ protocol: 'ssh', port: '2222', address: '' }], port: '22', username: 'asha', password: '', logins: [] });
  });

  it.each([
    ['urls', [' https://a.example.com ', '  '], ['https://a.example.com']],
    ['addresses', [{ kind: '', host: ' 10.1.2.3 ' }, { kind: 'other', host: 'x.example.com' }, { kind: 'public', host: '' }],
      [{ kind: 'private', host: '10.1.2.3' }, { kind: 'other', host: 'x.example.com' }]],
    ['services', [{ protocol: 'ssh', port: '', address: '' }, { protocol: 'other', port: '', address: '1' }, { protocol: '', port: '80' }],
      [{ protocol: 'ssh', port: 22, address: null }, { protocol: 'other', address: 1 }]],
    ['logins', [{ label: ' ', username: ' root ', password: ' p ', key_item_id: '', service: '0' }, { username: '' }],
      [{ username: 'root', password: ' p ', service: 0 }]],
    ['port', ' 8443 ', 8443],
    ['port', '', ''],
    ['username', ' asha ', 'asha'],
    ['notes', '  keep my spaces ', '  keep my spaces '],
  ])('payloadValue of %s', (name, value, want) => {
    expect(payloadValue(specs.find((s) => s.name === name)!, value)).toEqual(want);
  });

  it('sends on edit only what changed, emptied fields as empty, and no untouched password', () => {
    const earlier = editValues(specs, { urls: ['https://a.example.com'], username: 'asha', port: 22 });
    const values = { ...earlier, urls: [''], username: 'asha', port: '2222' };
    expect(changedFields(specs, values, 'edit', earlier)).toEqual({ urls: [], port: 2222 });
    expect(changedFields(specs, { ...values, password: 'new' }, 'edit', earlier)).toMatchObject({ password: 'new' });
    expect(changedFields(specs, blankValues(specs), 'create')).toEqual({ kind: 'ssh_private_key' });
  });

  it.each([
    ['10.1.2.3', 'private'], ['172.31.0.1', 'private'], ['172.32.0.1', 'public'], ['100.64.0.1', 'private'], ['169.254.1.1', 'private'],
    ['8.8.8.8', 'public'], ['fd00::1', 'private'], ['fe80::1', 'private'], ['::1', 'private'], ['2001:db8::1', 'public'],
    ['fdexample.com', 'public'],
  ])('addressKind(%s)', (host, want) => expect(addressKind(host)).toBe(want));
});

describe('dynamic secret shapes', () => {
  it('words the readable shapes and skips a malformed one', () => {
    expect(dynamicSecretLines({
      dynamic_db: { database: 'orders', templates: [{ name: 'read' }, { name: 'write', write: true }], ttl_minutes: null },
      ssh_certificates: { principals: ['deploy', 'ops'], ttl_minutes: 30 },
    })).toEqual([
      { label: 'Short-lived database logins', text: 'Database orders · read, write · each login lasts 15 min' },
      { label: 'Short-lived SSH certificates', text: 'deploy, ops · each certificate lasts 30 min' },
    ]);
    expect(dynamicSecretLines({ dynamic_db: { database: 'x', templates: [{ name: 'r' }, { name: 7 }] } })).toEqual([]);
  });

  it('takes only integer limits from the settings', () => {
    const limits = engineLimits({ engine_shapes: { dynamic_db: { ttl_minutes_max: 120, templates_max: 2.5 } } });
    expect(limits.dynamic_db.ttl_minutes_max).toBe(120);
    expect(limits.dynamic_db.templates_max).toBe(10);
  });
});
