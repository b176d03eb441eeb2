// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { VaultDetail, type DetailHost } from '../../../frontend/app/vault-detail';
import { deviceOnlyForm, type Item } from '../../../frontend/logic/items';
import { ShownSecrets, VidorLock } from '../../../frontend/logic/lock';
import { item_detail, type DetailActions, type DetailView } from '../../../frontend/screens/vidor-detail';

const types = {
  login: { secret: ['password', 'totp'] }, server: { secret: ['username', 'password', 'private_key'] }, api_secret: { secret: ['value'] },
  secure_note: { secret: ['body'] }, identity: { secret: ['full_name', 'email', 'phone'] },
  payment_card: { secret: ['number', 'cardholder_name', 'exp_month', 'exp_year', 'cvv'] }, key: { secret: ['private_key'] },
};
const personal = { vidor: { kind: 'personal' }, profile: { kind: 'personal' }, permission: 'owner' };
const org = (permission: string) => ({
  vidor: { kind: 'organization', vidor_id: 'v_ops', name: 'Operations' }, profile: { kind: 'organization', organization_id: 'o1', organization_name: 'Acme' }, permission,
});
const shared = { profile: { kind: 'shared', owner: { display_name: 'Jon Berg' } }, permission: 'use', revealable: false };
const item = (type: string, over: Partial<Item> = {}): Item => ({ id: `i-${type}`, item_type: type, title: `A ${type}`, fields: {}, ...personal, ...over });

const LOGIN = item('login', { fields: { username: 'mara', urls: ['https://mail.example.org/login'] }, secret_fields_set: ['password', 'totp'], copyable: ['password', 'totp'] });
const SECRET_VALUES = ['correct-horse-7', '4242424242424242', 'X1234567'];

function view(it: Item, over: Partial<DetailView> = {}): DetailView {
  return {
    item: it, types, answer: { items: [it], org_sharing_enabled: true }, locked: true, unlockWords: 'for the next 15 minutes', busy: null,
    code: null, codeError: null, identity: null, card: null, local: null, confirmDelete: false, confirmKeep: false,
    offers: { deviceCommands: true, sendToServer: false, shareWithAgents: false }, ...over,
  };
}

function actions(): DetailActions & Record<string, ReturnType<typeof vi.fn>> {
  const made: Record<string, ReturnType<typeof vi.fn>> = {};
  return new Proxy(made, { get: (t, k: string) => (t[k] ??= vi.fn()) }) as never;
}

function draw(v: DetailView, a = actions()) {
  const host = document.createElement('div');
  item_detail(host, v, a);
  const rows = [...host.querySelectorAll('.frow')].map((r) => [r.querySelector('.l')!.textContent, r.querySelector('.v')!.textContent]);
  const buttons = [...host.querySelectorAll('button')].map((b) => b.textContent!.trim() || b.getAttribute('aria-label'));
  const click = (label: string) => ([...host.querySelectorAll('button')].find((b) => (b.textContent!.trim() || b.getAttribute('aria-label')) === label) as HTMLButtonElement).click();
  return { host, text: host.textContent ?? '', rows, buttons, click, a };
}

describe('what the detail shows per type', () => {
  it.each<[string, DetailView, { rows?: [string, string][]; buttons?: string[]; text?: RegExp[]; not?: RegExp[] }]>([
    ['a login while locked', view(LOGIN), {
      rows: [['User name', 'mara'], ['Password', '••••••••••••'], ['One-time code', '••• •••'], ['Website', 'https://mail.example.org/login']],
      buttons: ['Copy', 'Copy password', 'Show code'],
      text: [/Sign-in/, /Asks your phone first, then copies for the next 15 minutes/, /Codes are read from your vault while unlocked/, /cleared after 30 s/],
    }],
    ['a login with a code shown', view(LOGIN, { locked: false, code: { value: '123456', left: 4, total: 30 } }), {
      rows: [['One-time code', '123 456']], buttons: ['Copy code'], not: [/Asks your phone first/],
    }],
    ['an organisation login whose password may not be copied', view(item('login', { ...org('use'), secret_fields_set: ['password'], copyable: [] })), {
      rows: [['Password', '••••••••••••']], text: [/Your organisation lets you see this item, not copy its password\./],
    }],
    ['a server', view(item('server', {
      fields: {
        addresses: [{ kind: 'private', host: '10.0.0.5' }], services: [{ protocol: 'ssh', address: 0 }, { protocol: 'postgres', port: 6432, address: null }],
        environment: 'production', ssh_certificates: { principals: ['deploy'], ttl_minutes: 5 },
      },
      secret_fields_set: ['username', 'password', 'private_key'], copyable: ['username', 'password'],
    })), {
      rows: [['Private address', '10.0.0.5'], ['Services', 'SSH 22 on 10.0.0.5 · POSTGRES 6432'], ['Environment', 'production'],
        ['Short-lived SSH certificates', 'deploy · each certificate lasts 5 min'],
        ['User name', '••••••••'], ['Password', '••••••••••••'], ['Private key', 'Not copied on the desktop']],
      text: [/A server’s user name is a secret field — asks your phone/],
    }],
    ['an API secret', view(item('api_secret', { fields: { allowed_hosts: ['api.example'] }, secret_fields_set: ['value'], copyable: ['value'] })), {
      rows: [['Service', 'api.example'], ['Secret', '••••••••••••']], buttons: ['Copy secret'],
    }],
    ['a secure note', view(item('secure_note', { secret_fields_set: ['body'] })), {
      text: [/Read this note in the Quorel console/], not: [/Copy/],
    }],
    ['an identity, hidden', view(item('identity', { secret_fields_set: ['full_name', 'email'], copyable: [] })), {
      rows: [['Full name', '••••••••'], ['Email', '••••••••']], buttons: ['Show details'], text: [/Only you — never shared with an agent/],
    }],
    ['an identity, shown', view(item('identity', { secret_fields_set: ['full_name', 'email'], copyable: ['full_name', 'email'] }), { locked: false, identity: { full_name: 'X1234567' } }), {
      rows: [['Full name', 'X1234567'], ['Email', '—']], buttons: ['Hide'],
    }],
    ['a payment card, hidden', view(item('payment_card', { fields: { brand: 'visa', last4: '4242' }, secret_fields_set: ['number'] })), {
      buttons: ['Show card details'], text: [/•••• •••• •••• 4242/, /VISA/, /asks your phone — every time/],
    }],
    ['a payment card, shown', view(item('payment_card', { fields: { brand: 'visa', last4: '4242' } }), {
      locked: false, card: { values: { number: '4242424242424242', exp_month: '9', exp_year: '2029', cardholder_name: 'MARA LIND' }, left: 42 },
    }), { buttons: ['Hide', 'Copy number'], text: [/4242 4242 4242 4242/, /09\/29/, /MARA LIND/, /Shown for 0:42/] }],
    ['a payment card with cards switched off', view(item('payment_card', { fields: { brand: 'amex', last4: '0005' } }), { answer: { cards_enabled: false } }), {
      text: [/Your organisation switched cards off/, /listed as American Express •••• 0005/], not: [/Show card details/],
    }],
    ['a key', view(item('key', { fields: { kind: 'ssh_private_key', algorithm: 'ed25519', public_key: 'ssh-ed25519 AAAA' }, secret_fields_set: ['private_key'] })), {
      rows: [['Kind', 'SSH key'], ['Algorithm', 'ed25519'], ['Public key', 'ssh-ed25519 AAAA'], ['Private key', 'Not copied on the desktop']],
    }],
    ['a signing key', view(item('signing_key', { copyable: [] })), { rows: [['Secret', 'Not copied on the desktop']] }],
    ['a login shared to use only', view(item('login', { ...shared, fields: { username: 'jon', urls: ['https://review.example.net/x'] }, secret_fields_set: ['password'], copyable: ['password'] })), {
      rows: [['User name', 'jon'], ['Password', '••••••••••••'], ['Website', 'https://review.example.net/x']],
      buttons: ['Open review.example.net'], text: [/Only Jon Berg can see its value\./], not: [/Copy/, /Edit/, /Move to trash/],
    }],
    ['a device-only login, hidden', view(deviceOnlyForm({ id: 'local-1', item_type: 'login', title: 'Router', fields: { username: 'admin' }, secret_fields_set: ['password'] })), {
      rows: [['User name', 'admin'], ['Password', '••••••••••••']], buttons: ['Edit', 'Move to Sync', 'Delete from this device'],
      text: [/Unlock first — then copied from this computer’s own store/, /Kept only on this computer — never synced/],
    }],
    ['a device-only item with its logins shown', view(deviceOnlyForm({ id: 'local-2', item_type: 'server', title: 'Box', secret_fields_set: ['logins'] }), {
      locked: false, local: { field: 'logins', value: [{ username: 'root', password: 'correct-horse-7' }, { label: 'Backup', username: '' }] },
    }), { rows: [['root', 'root'], ['Backup', '—']], buttons: ['Copy password'] }],
  ])('%s', (_what, v, want) => {
    const d = draw(v);
    for (const row of want.rows ?? []) expect(d.rows).toContainEqual(row);
    for (const b of want.buttons ?? []) expect(d.buttons).toContain(b);
    for (const t of want.text ?? []) expect(d.text).toMatch(t);
    for (const t of want.not ?? []) expect(d.text).not.toMatch(t);
    // A secret reaches the screen only in the views that were given it.
    const given = JSON.stringify([v.code, v.identity, v.card, v.local]);
    for (const s of SECRET_VALUES) if (!given.includes(s)) expect(d.host.innerHTML).not.toContain(s);
  });

  it('rings the code red at 5 s and amber at 10 s, with the seconds left', () => {
    const ring = (left: number) => draw(view(LOGIN, { locked: false, code: { value: '123456', left, total: 30 } })).host.querySelector('.cring')!;
    expect([4, 9, 20].map((l) => ring(l).className)).toEqual(['cring neg', 'cring cau', 'cring pri']);
    expect(ring(9).getAttribute('aria-label')).toBe('9 seconds left');
  });
});

describe('the detail’s buttons follow the permissions', () => {
  const buttonsOf = (it: Item, over: Partial<DetailView> = {}) => draw(view(it, over)).buttons.filter((b) => !/favourite/i.test(b ?? ''));
  it.each<[string, Item, Partial<DetailView>, string[]]>([
    ['a personal item', LOGIN, {}, ['Edit', 'Share…', 'Share trail…', 'History…', 'Keep only on this computer', 'Move to trash']],
    ['a personal card (no history for cards)', item('payment_card'), {}, ['Edit', 'Share…', 'Share trail…', 'Keep only on this computer', 'Move to trash']],
    ['an organisation item I manage', item('login', org('manage')), {}, ['Edit', 'Share…', 'Share trail…', 'Move to trash']],
    ['an organisation item I manage, sharing off', item('login', org('manage')), { answer: { org_sharing_enabled: false } }, ['Edit', 'Move to trash']],
    ['an organisation item I may only use', item('login', org('use')), {}, []],
    ['a type the vault does not serve', item('document'), {}, ['Share…', 'Share trail…', 'History…']],
  ])('%s', (_w, it, over, want) => {
    const got = buttonsOf(it, over);
    const offered = ['Edit', 'Share…', 'Share trail…', 'History…', 'Keep only on this computer', 'Move to trash'];
    expect(got.filter((b) => offered.includes(b!))).toEqual(want);
  });

  it('asks before deleting a device-only item, and keeps it on "Keep it"', () => {
    const it = deviceOnlyForm({ id: 'local-1', item_type: 'login', title: 'Router' });
    const d = draw(view(it, { confirmDelete: true }));
    expect(d.text).toMatch(/Delete it from this computer\? It is kept nowhere else, so it cannot be restored\./);
    d.click('Keep it');
    expect(d.a.confirmDelete).toHaveBeenCalledWith(false);
    d.click('Delete');
    expect(d.a.trash).toHaveBeenCalled();
  });

  it('says how many files keeping an item here copies', () => {
    const d = draw(view(item('login', { attachment_count: 2 }), { confirmKeep: true }));
    expect(d.text).toMatch(/ Its 2 files are copied here first — your phone asks once\./);
    expect(d.buttons).toEqual(expect.arrayContaining(['Keep only here', 'Cancel']));
  });

  it('offers the favourite star only where the vault serves favourites for the item', () => {
    const star = (it: Item, items: unknown[] = [it]) => draw(view(it, { answer: { items } })).host.querySelector('.ib')!;
    const mine = item('login', { favourite: true });
    expect([star(mine).getAttribute('aria-label'), star(mine).hasAttribute('disabled'), star(mine).getAttribute('aria-pressed')])
      .toEqual(['Remove from favourites', false, 'true']);
    expect(star(item('login', { ...org('manage'), favourite: false })).hasAttribute('disabled')).toBe(true);
    const unserved = item('login');
    expect(star(unserved).getAttribute('aria-label')).toBe('Favourites are not available from your vault yet');
  });
});

// ------------------------------------------------------------ the controller's detail

function host(over: { items?: Item[]; answers?: Record<string, unknown>; unlock?: boolean } = {}) {
  let now = 1_000_000;
  const clock = () => now;
  const lock = new VidorLock(clock, 300);
  const calls: [string, unknown[]][] = [];
  const client = new Proxy({ base: 'https://api.test/vidor/desktop' } as Record<string, unknown>, {
    get: (t, name: string) => (name in t ? t[name] : async (...args: unknown[]) => {
      calls.push([name, args]);
      const a = over.answers?.[name];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? (a as (...x: unknown[]) => unknown)(...args) : a ?? null;
    }),
  });
  const bridge = new Proxy({} as Record<string, unknown>, {
    get: (_t, name: string) => async (...args: unknown[]) => { calls.push([`bridge.${name}`, args]); return null; },
  });
  const toasts: string[] = [];
  const h: DetailHost = {
    bridge: bridge as never, lock, shown: new ShownSecrets(clock), now: clock, doc: document, tier: { console: 'https://console.test' },
    vault: { answer: { items: over.items ?? [LOGIN], types }, deviceItems: [], client } as never,
    selected: null, section: 'vidor', visible: true, cover: false,
    askOnPhone: async (_t, _w, run) => run({ show: () => undefined }),
    unlockVidor: async () => {
      if (over.unlock === false) return false;
      lock.open({ session: 'ses', window_seconds: 900 });
      return true;
    },
    showToast: (m) => { toasts.push(m.text); },
    showClipboardToast: (w) => { toasts.push(`copied ${w}`); },
    drawDetail: () => undefined, redrawApp: () => undefined,
    selectedItem: () => (over.items ?? [LOGIN]).find((i) => i.id === h.selected) ?? null,
    files: {
      busy: null, selected: () => undefined, moveToSync: async () => undefined, keepOnlyHere: async () => undefined,
      moveBlocked: () => null, keepHereBlocked: () => null, keepHereOffered: () => true,
    },
    openEditor: () => undefined, deleteItem: () => undefined,
  };
  const d = new VaultDetail(h, (e) => (e instanceof Error ? e.message : String(e)));
  return { d, h, lock, calls, toasts, advance: (s: number) => { now += s * 1000; } };
}

describe('the detail’s actions', () => {
  it('never asks the server for an item shared to use only', async () => {
    const it = item('login', { ...shared, secret_fields_set: ['password'], copyable: ['password'] });
    const t = host({ items: [it] });
    t.d.select(it.id);
    await t.d.copy('password');
    await t.d.showCode();
    expect(t.calls.filter(([n]) => !n.startsWith('bridge.'))).toEqual([]);
    expect(t.toasts).toEqual(['Shared with you to use only — it is not shown or copied.', 'Shared with you to use only — it is not shown or copied.']);
  });

  it('copies a password after unlocking, once more after the locked refusal', async () => {
    const t = host({ answers: { revealField: { value: 'correct-horse-7' } } });
    t.d.select(LOGIN.id);
    await t.d.copy('password');
    expect(t.calls.map(([n]) => n)).toEqual(['revealField', 'bridge.clipboardCopySecret']);
    expect(t.calls[1][1]).toEqual(['correct-horse-7', 30]);
    expect(t.toasts).toEqual(['copied password']);
  });

  it('shows the code while it may, forgets it when the window hides and fetches anew when it shows', async () => {
    const t = host({ answers: { code: { value: '492039', valid_for_seconds: 12 } } });
    await t.h.unlockVidor();
    t.d.select(LOGIN.id);
    await vi.waitFor(() => expect(t.d.code?.value).toBe('492039'));
    expect(t.h.shown.what()).toContain('code');
    t.h.visible = false;
    t.d.tick();
    expect(t.d.code).toBeNull();
    expect(t.h.shown.what()).not.toContain('code');
    t.h.visible = true;
    await t.d.fetchCode();
    expect(t.d.code?.value).toBe('492039');
    expect(t.calls.filter(([n]) => n === 'code')).toHaveLength(2);
  });

  it('keeps a code failure as the code error', async () => {
    const t = host({ answers: { code: new Error('The vault is busy.') } });
    await t.h.unlockVidor();
    t.d.select(LOGIN.id);
    await vi.waitFor(() => expect(t.d.codeError).toBe('The vault is busy.'));
    expect(t.d.code).toBeNull();
  });

  it('shows card details for their time only, and Hide ends it at once', async () => {
    const card = item('payment_card', { secret_fields_set: ['number', 'cvv'] });
    const answers = {
      call: { approval_id: 'ap1', display_number: 7 },
      askAgain: (_u: string, body: { field: string }) => ({ value: body.field === 'number' ? '4242424242424242' : '123', shown_for_seconds: 45 }),
    };
    const t = host({ items: [card], answers });
    t.d.select(card.id);
    await t.d.showCard();
    expect(t.d.card?.values.number).toBe('4242424242424242');
    expect(t.h.shown.what()).toContain('card');
    t.advance(44);
    t.d.tick();
    expect(t.d.card).not.toBeNull();
    t.advance(1);
    t.d.tick();
    expect(t.d.card).toBeNull();
    await t.d.showCard();
    t.d.hideCard();
    expect([t.d.card, t.h.shown.what()]).toEqual([null, []]);
  });

  it('a declined unlock copies nothing', async () => {
    const t = host({ unlock: false, answers: { revealField: { value: 'correct-horse-7' } } });
    t.d.select(LOGIN.id);
    await t.d.copy('password');
    await t.d.showIdentity();
    expect(t.calls.some(([n]) => n === 'bridge.clipboardCopySecret')).toBe(false);
  });

  it('a lock takes every shown value off the screen', async () => {
    const id = item('identity', { secret_fields_set: ['full_name'], copyable: ['full_name'] });
    const t = host({ items: [id], answers: { revealField: { value: 'Mara Lind' } } });
    t.d.select(id.id);
    await t.d.showIdentity();
    expect(t.d.identity?.values).toEqual({ full_name: 'Mara Lind' });
    t.lock.lock('manual');
    t.d.locked_();
    expect([t.d.identity, t.h.shown.what()]).toEqual([null, []]);
  });
});
