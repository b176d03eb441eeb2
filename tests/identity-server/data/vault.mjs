// The person's vault as the double serves it: a handful of items of every
// kind, their secret values (kept here, only revealed through /reveal), the
// server's settings, agent requests and grants, and a share history.
import { generateKeyPairSync } from 'node:crypto';

/**
 * A secret that only the device-signed release hands out, to be typed into a
 * page: the suites check that it never shows up in anything an agent or a
 * person could read (MCP answers, standard output and error, logs).
 */
export const SENTINEL_SECRET = 'qv-sentinel-5e471e11-9c3a-never-shown';
export const SENTINEL_TOTP_SEED = 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ';

export const PERSONAL = { kind: 'personal', vidor_id: 'vlt_personal', name: 'My vault', organization_id: null };
export const ORG = { kind: 'organization', vidor_id: 'vlt_ops', name: 'Operations', organization_id: 'northwind' };
export const PERSONAL_PROFILE = { kind: 'personal', key: 'personal' };
export const ORG_PROFILE = {
  kind: 'organization', key: 'org:northwind', organization_id: 'northwind', organization_name: 'Northwind Labs',
  organization_logo_url: '/org-logos/northwind_labs_logo',
};

export const UNLOCK_KEYS = ['1m', '5m', '15m', '30m', '1h', '4h', '8h', 'until_locked'];
export const UNLOCK_SECONDS = { '1m': 60, '5m': 300, '15m': 900, '30m': 1800, '1h': 3600, '4h': 14400, '8h': 28800, until_locked: null };
export const AGENT_KEYS = ['5m', '15m', '30m', '1h', '4h', '8h'];

export function unlockPeriod(choice) {
  return {
    choice,
    effective: choice ?? '15m',
    seconds: UNLOCK_SECONDS[choice ?? '15m'],
    clamped: false,
    ceiling: null,
    choices: UNLOCK_KEYS.map((key) => ({ key, seconds: UNLOCK_SECONDS[key], allowed: true })),
  };
}

export function agentKeyWindow(choice, windows) {
  const minutes = (UNLOCK_SECONDS[choice ?? '30m'] ?? 1800) / 60;
  return {
    choice,
    minutes,
    default_minutes: 30,
    clamped: false,
    ceiling: null,
    choices: AGENT_KEYS.map((key) => ({ key, seconds: UNLOCK_SECONDS[key], allowed: true })),
    windows,
  };
}

function item(id, type, title, fields, secrets, extra = {}) {
  return {
    public: {
      id, item_type: type, title, fields,
      secret_fields_set: Object.keys(secrets),
      copyable: Object.keys(secrets),
      vidor: PERSONAL, profile: PERSONAL_PROFILE, permission: 'owner', revealable: true,
      favourite: false, last_used_at: '2026-12-01T09:30:00Z', attachment_count: 0, devices: 'all',
      ...extra,
    },
    secrets,
  };
}

// Keys are made once per process: a fresh vault (every reset) reuses them,
// since an RSA key takes a while to make.
const keyPairs = new Map();
function keyPair(spec) {
  if (!keyPairs.has(spec)) {
    keyPairs.set(spec, spec === 'rsa_2048'
      ? generateKeyPairSync('rsa', { modulusLength: 2048 })
      : generateKeyPairSync('ec', { namedCurve: 'prime256v1' }));
  }
  return keyPairs.get(spec);
}

/** The public key in the one-line OpenSSH form ("ecdsa-sha2-nistp256 …" or "ssh-rsa …"). */
function openssh(publicKey, comment) {
  const jwk = publicKey.export({ format: 'jwk' });
  const text = (v) => { const b = Buffer.from(v); const n = Buffer.alloc(4); n.writeUInt32BE(b.length); return Buffer.concat([n, b]); };
  const mpint = (b64url) => {
    let b = Buffer.from(b64url, 'base64url');
    if (b[0] & 0x80) b = Buffer.concat([Buffer.from([0]), b]);
    return text(b);
  };
  const blob = jwk.kty === 'RSA'
    ? Buffer.concat([text('ssh-rsa'), mpint(jwk.e), mpint(jwk.n)])
    : Buffer.concat([text('ecdsa-sha2-nistp256'), text('nistp256'),
      text(Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]))]);
  return `${jwk.kty === 'RSA' ? 'ssh-rsa' : 'ecdsa-sha2-nistp256'} ${blob.toString('base64')} ${comment}`;
}

/** The algorithms each kind of signing key offers, by their sign_digest names. */
export const SIGNING_ALGORITHMS = {
  ec_p256: ['ECDSA_SHA_256'],
  rsa_2048: ['RSASSA_PKCS1_V1_5_SHA_256', 'RSASSA_PSS_SHA_256', 'RSASSA_PKCS1_V1_5_SHA_512', 'RSASSA_PSS_SHA_512'],
};

/** A signing key that stays in the vault; agents only get signatures made with it. */
function signingKey(id, title, spec) {
  const { privateKey, publicKey } = keyPair(spec);
  return item(id, 'key', title, {
    kind: 'signing_key', key_spec: spec, algorithms: SIGNING_ALGORITHMS[spec],
    public_key_spki: publicKey.export({ format: 'der', type: 'spki' }).toString('base64'),
    public_key_openssh: openssh(publicKey, title.toLowerCase().replaceAll(' ', '-')),
  }, { private_key: privateKey.export({ format: 'pem', type: 'pkcs8' }).toString() });
}

/**
 * `n` more items of the everyday kinds, for the list benchmarks: logins,
 * servers, API secrets and notes with varied titles, users and hosts.
 */
export function manyItems(n) {
  const words = ['alpha', 'billing', 'cedar', 'delta', 'ember', 'falcon', 'granite', 'harbor', 'iris', 'juniper', 'kestrel', 'lumen'];
  const out = [];
  for (let i = 0; i < n; i++) {
    const w = `${words[i % words.length]} ${words[(i * 7 + 3) % words.length]}`;
    const id = `itm_b${String(i).padStart(7, '0')}`;
    switch (i % 4) {
      case 0: out.push(item(id, 'login', `${w} ${i}`, { username: `user${i}@example.org`, urls: [`https://${words[i % 12]}${i}.example.com/login`] }, { password: `pw-${i}` })); break;
      case 1: out.push(item(id, 'server', `${w} server ${i}`, { host: `host${i}.internal.example`, port: 22, username: 'deploy' }, { password: `pw-${i}` })); break;
      case 2: out.push(item(id, 'api_secret', `${w} API ${i}`, { allowed_hosts: [`api${i}.example.net`] }, { secret: `sk-${i}` })); break;
      default: out.push(item(id, 'secure_note', `${w} note ${i}`, {}, { note: `note ${i}` }));
    }
  }
  return out;
}

export function freshVault() {
  const list = [
    item('itm_7f3a1c20', 'login', 'Mail', { username: 'mara.lind@example.org', urls: ['https://mail.example.org/login'] },
      { password: 'correct-horse-battery-7', totp: 'JBSWY3DPEHPK3PXP' }, { favourite: true }),
    item('itm_91b2d4e8', 'login', 'Code review', { username: 'mlind', urls: ['https://review.example.net'] },
      { password: 'Tr0ub4dor&3' }),
    item('itm_5c6d7e8f', 'server', 'Build host', { host: 'build.internal.example', port: 22, username: 'deploy' },
      { password: 'rsync-me-not-42' }, { vidor: ORG, profile: ORG_PROFILE, permission: 'manage' }),
    item('itm_0a1b2c3d', 'api_secret', 'Payments API', { allowed_hosts: ['api.payments.example'], header: 'Authorization' },
      { secret: 'sk_test_4eC39HqLyjWDarjtT1zdp7dc' }),
    item('itm_2e3f4a5b', 'secure_note', 'Wi-Fi at home', {}, { note: 'SSID: lindhaus · passphrase: moss-lantern-river' }),
    item('itm_6c7d8e9f', 'payment_card', 'Travel card', { brand: 'visa', last4: '4242' },
      { number: '4242424242424242', cardholder_name: 'MARA LIND', exp_month: '09', exp_year: '2029' }),
    item('itm_a1b2c3d4', 'identity', 'Passport', { full_name: 'Mara Lind', country: 'SE' }, { document_number: 'X1234567' }),
    item('itm_b5c6d7e8', 'key', 'Deploy key', { kind: 'ssh_private_key', algorithm: 'ed25519' },
      { private_key: '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----' }),
    item('itm_5e471e11', 'login', 'Agent test login',
      { username: 'agent.tester@example.com', urls: ['https://login.example.com/sign-in'] },
      { password: SENTINEL_SECRET, totp: SENTINEL_TOTP_SEED }),
    signingKey('itm_519e0c11', 'Release signing key', 'ec_p256'),
    signingKey('itm_5a11ab1e', 'Firmware signing key', 'rsa_2048'),
  ];
  const items = new Map(list.map((i) => [i.public.id, i]));
  const attachments = new Map([
    ['itm_2e3f4a5b', [{ id: 'att_router_qr', file_name: 'router-qr.txt', size_bytes: 23, created_at: '2026-11-02T18:04:00Z',
      content: Buffer.from('WIFI:S:lindhaus;T:WPA;;', 'utf8') }]],
  ]);
  items.get('itm_2e3f4a5b').public.attachment_count = 1;
  return {
    items,
    attachments,
    person: { display_name: 'Mara Lind', email: 'mara.lind@example.org', user_id: 'usr_5d41402a' },
    profilePerson: { email_verified: true, phone: '+46 70 123 45 67', member_since: '2023-04-11' },
    profileSignIn: {
      has_password: true,
      factors: [
        { kind: 'approval_app', label: 'Mara’s phone', added_on: '2023-04-11' },
        { kind: 'passkey', label: 'Laptop passkey', added_on: '2025-02-03' },
      ],
    },
    profileDevices: [{ id: 'dev_phone_1', kind: 'phone', name: 'Pixel 8', current: false, last_used_at: '2026-12-18T18:20:00Z' }],
    profileActivity: [
      { kind: 'sign_in', text: 'Signed in on the web from Stockholm', at: '2026-12-17T08:02:00Z' },
      { kind: 'approval', text: 'Approved an unlock on this computer', at: '2026-12-18T09:15:00Z' },
    ],
    unlockChoice: '15m',
    agentKeyChoice: '30m',
    agentKeyWindows: [
      { id: 'akw_1', agent: 'Claude Code', server: 'build.internal.example', login_id: 'deploy',
        opened_at: '2026-12-18T08:00:00Z', expires_at: '2026-12-18T08:30:00Z' },
    ],
    authorizations: new Map([
      ['oar_3c9f', {
        id: 'oar_3c9f', status: 'pending', expires_at: new Date(Date.now() + 10 * 60_000).toISOString(),
        client: { name: 'Cursor', client_id: 'cli_cursor', app: 'cursor', redirect_host: '127.0.0.1', redirect_kind: 'loopback' },
        client_class: 'local',
        items: [{ item_id: 'itm_91b2d4e8', title: 'Code review', item_type: 'login', hosts: ['review.example.net'],
          device_only: false, unavailable: false, approve_every_use: false,
          permissions: { allowed: ['see', 'use'], refused: [] }, channels: { allowed: ['http', 'browser'], refused: [] } }],
        requested_item_ids: ['itm_91b2d4e8'],
        rules: { defaults: { duration_days: 30 }, durations: [7, 30, 90, null], network_modes: ['this', 'chosen', 'any'],
          devices: [{ value: 'this', label: 'This computer' }] },
        // Answered on the web: a window that pairs with the double is not covered by its consent
        // (the window's own tests add the requests they answer).
        network: 'home network', network_binding: 'first_use', where: 'web', oauth_request_id: 'oreq_77a1',
      }],
    ]),
    grants: [
      { id: 'grt_a91f', client: { name: 'Claude Code', client_id: 'cli_claude' }, client_class: 'local', oauth_client_id: 'cli_claude',
        conditions: { duration_days: 30, networks: { mode: 'this', cidrs: [] }, countries: [], devices: [], approve_every_use: false },
        items: [{ item_id: 'itm_5c6d7e8f', title: 'Build host', item_type: 'server', permissions: ['use'], channels: ['ssh'], hosts: ['build.internal.example'] }],
        expires_at: '2027-01-17T08:00:00Z', change_waiting_phone: false },
    ],
    sshRequests: [],
    shareHistory: [
      { id: 'she_0001', event: 'shared', at: '2026-11-20T10:12:00Z', item_id: 'itm_91b2d4e8', share_id: 'shr_1',
        actor: { user_id: 'usr_5d41402a', display_name: 'Mara Lind' }, recipient: { user_id: 'usr_9b1c', display_name: 'Jon Berg' } },
      { id: 'she_0002', event: 'accepted', at: '2026-11-20T10:40:00Z', item_id: 'itm_91b2d4e8', share_id: 'shr_1',
        actor: { user_id: 'usr_9b1c', display_name: 'Jon Berg' } },
      { id: 'she_0003', event: 'used', at: '2026-12-02T15:05:00Z', item_id: 'itm_91b2d4e8', share_id: 'shr_1', channel: 'browser',
        actor: { user_id: 'usr_9b1c', display_name: 'Jon Berg' } },
    ],
    importSettings: structuredClone(IMPORT_SETTINGS),
    // The vaults an import into an organisation may land in; with more than
    // one, the client names one.
    orgVaults: { northwind: [{ id: ORG.vidor_id, name: ORG.name }, { id: 'vlt_eng', name: 'Engineering' }] },
    nextItem: 1,
  };
}

/**
 * What the import reads: the sources people bring passwords from, each with
 * its export steps. Most are CSV files; one is sent as base64 of its bytes
 * (the double reads those bytes as CSV too), a browser's export page is not
 * an https address, and one source's file needs no reminder to delete it.
 * A copy lives in each fresh vault state (`importSettings`), so a test may
 * change the list or the limit without touching the next test.
 */
export const IMPORT_SETTINGS = {
  max_bytes: 5 * 1024 * 1024,
  formats: [
    { key: 'chrome_csv', label: 'Chrome (.csv)', accept: '.csv,text/csv', encoding: 'text', export_url: 'chrome://password-manager/settings',
      steps: ['Open the browser’s password manager settings.', 'Choose “Export passwords” and save the file.'] },
    { key: 'firefox_csv', label: 'Firefox (.csv)', accept: '.csv', encoding: 'text', export_url: 'about:logins',
      steps: ['Open about:logins.', 'In the ⋯ menu, choose “Export passwords”.'] },
    { key: 'apple_csv', label: 'Apple Passwords (.csv)', accept: '.csv', encoding: 'base64',
      steps: ['Open the Passwords app.', 'Choose File → Export All Passwords.'] },
    { key: 'bitwarden_csv', label: 'Bitwarden (.csv)', accept: '.csv', encoding: 'text', export_url: 'https://vault.bitwarden.example/#/tools/export' },
    { key: 'bitwarden_json', label: 'Bitwarden (.json, unencrypted)', accept: '.json', encoding: 'text', export_url: 'https://vault.bitwarden.example/#/tools/export' },
    { key: 'onepassword_csv', label: '1Password (.csv)', accept: '.csv', encoding: 'text' },
    { key: 'lastpass_csv', label: 'LastPass (.csv)', accept: '.csv', encoding: 'text', export_url: 'https://lastpass.example/export' },
    { key: 'dashlane_csv', label: 'Dashlane (.csv)', accept: '.csv', encoding: 'text' },
    { key: 'enpass_csv', label: 'Enpass (.csv)', accept: '.csv', encoding: 'text' },
    { key: 'keepassxc_csv', label: 'KeePassXC (.csv)', accept: '.csv', encoding: 'text' },
    { key: 'generic_csv', label: 'Other CSV file (.csv, first row names the columns)', accept: '.csv', encoding: 'text',
      steps: ['Export your logins as a CSV file whose first row names the columns.'] },
    { key: 'nordic_vault_csv', label: 'Nordic Vault (.csv)', accept: '.csv', encoding: 'text', delete_reminder: false },
  ],
};

/** The item settings and type tables of the vault answer. */
export const VAULT_SETTINGS = {
  import: IMPORT_SETTINGS,
  attachments: { max_bytes: 10 * 1024 * 1024, per_item: 10 },
  documents: { max_file_bytes: 50 * 1024 * 1024 },
  file_store: 'database',
  title_max: 200,
  derived: {},
  fields: {},
  formats: {},
  choices: {},
};

export const VAULT_TYPES = {
  login: { public: ['username', 'urls', 'notes'], secret: ['password', 'totp'], derived: [], owner_only: false },
  server: { public: ['host', 'port', 'username', 'notes'], secret: ['password'], derived: [], owner_only: false },
  api_secret: { public: ['allowed_hosts', 'header', 'notes'], secret: ['secret'], derived: [], owner_only: false },
  secure_note: { public: [], secret: ['note'], derived: [], owner_only: false },
  identity: { public: ['full_name', 'country'], secret: ['document_number'], derived: [], owner_only: true },
  payment_card: { public: ['brand', 'last4'], secret: ['number', 'cardholder_name', 'exp_month', 'exp_year', 'cvv'], derived: ['last4'], owner_only: true },
  key: { public: ['kind', 'algorithm'], secret: ['private_key'], derived: [], owner_only: false },
};
