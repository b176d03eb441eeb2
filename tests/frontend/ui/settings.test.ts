// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { dateWords, deviceWords, readProfile } from '../../../frontend/screens/profile';
import { keyStorageWords, megabytes } from '../../../frontend/screens/settings';
import { flush, saved, server, start, useControllerRig } from '../support/controller-rig';

useControllerRig();

const main = () => document.querySelector('.mainarea') as HTMLElement;
const text = (sel: string) => (document.querySelector(sel) as HTMLElement | null)?.textContent ?? '';
const buttonNamed = (label: string, scope: ParentNode = document) =>
  [...scope.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label);
const selectNamed = (label: string) => document.querySelector<HTMLSelectElement>(`select[aria-label="${label}"]`)!;
const choose = (select: HTMLSelectElement, text: string) => {
  select.selectedIndex = [...select.options].findIndex((o) => o.textContent === text);
  select.dispatchEvent(new Event('change'));
};

function memoryStorage(values: Record<string, string> = {}) {
  const m = new Map(Object.entries(values));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), map: m };
}

const PERIOD = {
  choice: null, effective: '15m', seconds: 900, clamped: false, ceiling: { choice: '1h', organizations: ['Northwind Labs'] },
  choices: [{ key: '15m', seconds: 900, allowed: true }, { key: '1h', seconds: 3600, allowed: true }, { key: '8h', seconds: 28800, allowed: false }],
};

async function openSettings(tab: string, o: Parameters<typeof start>[0] = {}) {
  const r = await start({ ...o, answers: { stateGet: saved, ...o.answers } });
  r.c.goToSection('settings');
  buttonNamed(tab, document.querySelector('.setnav')!)!.click();
  await flush();
  return r;
}

describe('the settings words', () => {
  it.each([
    ['tpm', 'TPM 2.0', 'cannot be exported'],
    ['software_ksp', 'Windows software key store', 'bound to your Windows account'],
    ['secret_service', 'Secret Service (GNOME Keyring)', 'Anyone signed in as you can read it'],
    ['hsm_7', 'hsm_7', 'Where this computer keeps its key.'],
  ])('key storage %s reads %s', (value, label, why) => {
    const w = keyStorageWords(value);
    expect(w.label).toBe(label);
    expect(w.why).toContain(why);
  });

  it.each([[1_234_567, '1.2 MB'], [250_000, '0.2 MB'], [350_000, '0.4 MB'], [49_999_999, '50.0 MB']])('%d bytes are %s', (bytes, words) => {
    expect(megabytes(bytes)).toBe(words);
  });

  it.each([
    ['desktop', 'laptop', 'Computer'], ['browser', 'globe', 'Browser'], ['phone', 'phone', 'Phone · Quorel Authenticator'],
    ['approval_browser', 'globe', 'Browser approvals'], ['tablet', 'laptop', 'tablet'],
  ])('a %s device shows %s and %s', (kind, icon, word) => {
    expect(deviceWords(kind)).toEqual({ icon, word });
  });

  it('a date alone is that day at local midnight; a date-time keeps its time; what is no date has no words', () => {
    expect(dateWords('2023-04-11')).toBe(new Date(2023, 3, 11).toLocaleString(undefined, { day: 'numeric', month: 'short', year: 'numeric' }));
    expect(dateWords('2026-12-17T08:02:00Z', true)).toContain(new Date('2026-12-17T08:02:00Z').getMinutes().toString().padStart(2, '0'));
    expect(dateWords('soon')).toBeNull();
    expect(dateWords(null)).toBeNull();
  });

  it('a profile answer is read only with its person; unreadable entries are dropped', () => {
    expect(readProfile({ devices: [] })).toBeNull();
    const p = readProfile({
      person: { display_name: ' Mara ', email: 'm@example.org', email_verified: 'yes' },
      sign_in: { has_password: true, factors: [{ kind: 'totp', label: 'Phone app' }, { label: 'no kind' }] },
      devices: [{ id: 'd1', kind: 'desktop', name: 'PC', current: true }, { kind: 'phone' }],
      activity: 'none',
    })!;
    expect(p.person).toEqual({ display_name: 'Mara', email: 'm@example.org', email_verified: false, phone: null, member_since: null });
    expect(p.sign_in.factors).toEqual([{ kind: 'totp', label: 'Phone app', added_on: null }]);
    expect(p.devices.map((d) => d.id)).toEqual(['d1']);
    expect(p.activity).toEqual([]);
  });
});

describe('the settings tabs', () => {
  it('lists every tab in order; Account names the connection, the computer and the key', async () => {
    await openSettings('Account');
    expect([...document.querySelectorAll('.setnav .nl')].map((b) => b.textContent)).toEqual(['Account', 'Security', 'Share history', 'Updates', 'About']);
    const body = text('.setbody');
    expect(body).toContain('Connected to: Production');
    expect(body).toContain('console.orbiline.test');
    expect(body).toContain('TESTPC · listed in your vault as a connected desktop');
    expect(body).toContain('Windows software key store — This computer has no usable TPM');
    expect(buttonNamed('Disconnect')).toBeTruthy();
  });

  it('the idle select keeps the stored value the unlock no longer offers, and a choice is saved', async () => {
    const storage = memoryStorage({ 'quorel.vidor.idle_seconds': '1800' });
    const { c } = await openSettings('Security', { storage });
    const idle = selectNamed('Lock when idle');
    expect([...idle.options].map((o) => o.textContent)).toEqual(['After 1 min', 'After 2 min', 'After 5 min', 'After 30 min']);
    expect(idle.selectedOptions[0].textContent).toBe('After 30 min');
    expect(text('.setbody')).toContain('Never longer than the 15-minute unlock your vault allows.');
    choose(idle, 'After 2 min');
    expect(storage.map.get('quorel.vidor.idle_seconds')).toBe('120');
    expect(c.lock.idleSeconds).toBe(120);
  });

  it('choosing an unlock period while locked asks the phone first; cancelling changes nothing', async () => {
    let puts = 0;
    const srv = server({
      '/vidor/desktop/items': () => ({ json: { items: [], window_seconds: 900, unlock_period: PERIOD } }),
      '/vidor/desktop/unlock-period': (b) => { puts += 1; return { json: { ...PERIOD, choice: b.choice, effective: b.choice, seconds: 3600 } }; },
      '/vidor/desktop/unlock': () => ({ json: { approval_id: 'a1', display_number: 42 } }),
    });
    const { c } = await openSettings('Security', { srv });
    const period = selectNamed('Keep this computer unlocked');
    expect([...period.options].map((o) => [o.textContent, o.disabled])).toEqual([['15 minutes', false], ['1 hour', false], ['8 hours', true]]);
    expect(text('.setbody')).toContain('Each unlock lasts 15 minutes, then asks your phone again.');
    expect(text('.setbody')).toContain('Northwind Labs allows at most 1 hour.');
    choose(period, '1 hour');
    await vi.waitFor(() => expect(c.sheet).not.toBeNull());
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flush();
    expect(puts).toBe(0);
    expect(selectNamed('Keep this computer unlocked').selectedOptions[0].textContent).toBe('15 minutes');
    // Unlocked, the same choice goes to the server and says when it applies.
    c.lock.open({ session: 'sess', window_seconds: 900 });
    choose(selectNamed('Keep this computer unlocked'), '1 hour');
    await vi.waitFor(() => expect(text('.setbody')).toContain('From your next unlock: 1 hour.'));
    expect(puts).toBe(1);
  });

  it.each([
    ['unavailable', { available: false, kind: 'none', reason: 'Windows Hello arrives with the Windows build.' }, true, 'Windows Hello arrives with the Windows build.'],
    ['available', { available: true, kind: 'face' }, false, 'Optional. Asks Windows Hello each time this window opens.'],
  ])('the window-verification switch when %s', async (_n, status, disabled, words) => {
    const { fake } = await openSettings('Security', { answers: { biometricStatus: status, biometricVerify: false } });
    const sw = document.querySelector<HTMLButtonElement>('[role=switch][aria-label="Require Windows Hello to open the window"]')!;
    expect(sw.disabled).toBe(disabled);
    expect(text('.setbody')).toContain(words);
    if (disabled) return;
    sw.click();
    await vi.waitFor(() => expect(text('.setbody')).toContain('Windows Hello was not confirmed, so it stays off.'));
    expect(fake.calls.find(([n]) => n === 'biometricVerify')?.[1]).toEqual(['turn on Windows Hello for Quorel Vidor']);
    expect(document.querySelector('[aria-label="Require Windows Hello to open the window"]')?.getAttribute('aria-checked')).toBe('false');
  });

  it('the agent-tools switch turns them on and lists the command lines this system offers', async () => {
    const on = { on: true, binary: 'C:\\Program Files\\Quorel\\quorel-desktop.exe', kept_in: 'memory' };
    const { fake } = await openSettings('Security', { answers: { agentToolsGet: { ...on, on: false }, agentToolsSet: on } });
    document.querySelector<HTMLButtonElement>('[aria-label="Agent tools on this computer"]')!.click();
    await vi.waitFor(() => expect(text('.setbody')).toContain('Agent tools are on. Paste a command below where you need it.'));
    expect(fake.calls.find(([n]) => n === 'agentToolsSet')?.[1]).toEqual([true]);
    const card = document.querySelector('[data-agent-tools=on]')!;
    expect([...card.querySelectorAll('code')].map((c) => c.textContent)).toEqual([
      'claude mcp add quorel-vault -- "C:\\\\Program Files\\\\Quorel\\\\quorel-desktop.exe" mcp',
      '"C:\\\\Program Files\\\\Quorel\\\\quorel-desktop.exe" sign --list',
    ]);
    expect(card.textContent).toContain('This system keeps the agent sign-in for one run only.');
  });

  it('unlocking with Security open shows the SSH card off, with the refusal as its message', async () => {
    const refusal = 'Vidor SSH certificates in your terminal need Quorel Vidor on macOS or Linux.';
    const { c, tick } = await openSettings('Security', {
      answers: { sshTerminalStatus: { on: false, line: null, servers: [], managed: [], unsupported: true }, sshServers: () => Promise.reject(refusal) },
    });
    await vi.waitFor(() => expect(document.querySelector('[data-ssh=off]')).not.toBeNull());
    c.lock.open({ session: 'sess', window_seconds: 900 });
    tick();
    await vi.waitFor(() => expect(text('[data-ssh]')).toContain(refusal));
    expect(document.querySelector('[aria-label="Use Vidor for ssh in my terminal"]')?.getAttribute('aria-checked')).toBe('false');
  });
});

describe('the SSH card', () => {
  const status = { on: false, line: null, servers: [], managed: [] };

  it.each([
    ['a feature not turned on', 'Vidor SSH certificates are not turned on for your organisation.', false],
    ['another failure', 'The ssh setup could not be read.', true],
  ])('a read that fails with %s', async (_n, failure, card) => {
    await openSettings('Security', { answers: { sshTerminalStatus: () => Promise.reject(failure) } });
    await flush();
    expect(document.querySelector('[data-ssh]') !== null).toBe(card);
    if (card) expect(text('[data-ssh]')).toContain(failure);
  });

  it('asking for access names the server first, then says how many managers were told', async () => {
    const asked: unknown[] = [];
    const srv = server({
      '/vidor/desktop/ssh/access-requests': () => ({ json: { mine: [], to_decide: [] } }),
      '/vidor/desktop/ssh/access-request': (b) => { asked.push(b); return { json: { managers_told: 2 } }; },
    });
    const { c } = await openSettings('Security', { srv, answers: { sshServers: status, sshTerminalStatus: status } });
    c.lock.open({ session: 'sess', window_seconds: 900 });
    await c.settingsUi.readSsh();
    buttonNamed('Request access')!.click();
    await vi.waitFor(() => expect(text('[data-ssh]')).toContain('Name the server: its address, like build.example.com.'));
    const server_ = document.querySelector<HTMLInputElement>('.sform input[placeholder="build.example.com"]')!;
    server_.value = 'db.example.org';
    server_.dispatchEvent(new Event('input'));
    buttonNamed('Request access')!.click();
    await vi.waitFor(() => expect(text('[data-ssh]')).toContain('Asked. 2 managers were told; you will see here when one approves, and then ssh just works.'));
    expect(asked).toEqual([{ session: 'sess', server: 'db.example.org', login: '', period_hours: 168, reason: '' }]);
  });
});

describe('updates from Settings and the banner', () => {
  const manifest = (version: string, code: number) => ({
    version, version_code: code, target: 'windows-x86_64', min_supported_version_code: 0, notes: 'Faster search.', channel: 'direct',
    url: 'https://download.orbiline.test/quorel-desktop-0.9.5', download_url: 'https://download.orbiline.test/quorel-desktop-0.9.5',
    signature: 'c2ln', sha256: 'a'.repeat(64), size: 12_345_678,
  });

  it.each([
    ['no update', { raw: null, current_version: '0.9.4', target: 'windows-x86_64' }, 'You have the latest version (0.9.4).'],
    ['no answer', new Error('offline'), 'Could not reach the update server. Try again later.'],
    ['a manifest that breaks a rule', { raw: { ...manifest('0.9.5', 905), channel: 'beta' }, current_version: '0.9.4', target: 'windows-x86_64' },
      'The update information was not valid, so nothing was installed.'],
    ['a newer version', { raw: manifest('0.9.5', 905), current_version: '0.9.4', target: 'windows-x86_64' }, 'Quorel Vidor 0.9.5 is available (12.3 MB).'],
  ])('“Check for updates” with %s', async (_n, answer, words) => {
    await openSettings('Updates', { answers: { updateCheck: answer } });
    buttonNamed('Check for updates')!.click();
    await vi.waitFor(() => expect(text('.setbody')).toContain(words));
  });

  it('installing while a one-time code is shown refuses in the settings message and installs nothing', async () => {
    const { c, fake } = await openSettings('Updates', { answers: { updateCheck: { raw: manifest('0.9.5', 905), current_version: '0.9.4', target: 'windows-x86_64' } } });
    buttonNamed('Check for updates')!.click();
    await vi.waitFor(() => expect(buttonNamed('Download and restart')).toBeTruthy());
    c.shown.hold('code');
    buttonNamed('Download and restart')!.click();
    await vi.waitFor(() => expect(text('.setbody [role=alert]')).toContain('Finish with the secret on screen first'));
    expect(fake.calls.some(([n]) => n === 'updateInstall')).toBe(false);
    c.shown.release('code');
    buttonNamed('Download and restart')!.click();
    await vi.waitFor(() => expect(fake.calls.find(([n]) => n === 'updateInstall')?.[1]).toEqual(['0.9.5']));
  });

  it('the banner shows the downloaded version, refuses for 8 s while a secret shows, then installs the version it shows', async () => {
    const { c, fake, clock, tick } = await start({
      answers: { stateGet: saved, updateCheck: { raw: manifest('0.9.5', 905), current_version: '0.9.4', target: 'windows-x86_64' } },
    });
    await vi.waitFor(() => expect(document.getElementById('update-banner')!.hidden).toBe(false));
    const banner = document.getElementById('update-banner')!;
    expect(banner.textContent).toContain('Update ready — Restart to update');
    expect(banner.textContent).toContain('Quorel Vidor 0.9.5 · Faster search.');
    c.shown.hold('generated');
    buttonNamed('Restart to update', banner)!.click();
    await vi.waitFor(() => expect(text('#update-banner [role=alert]')).toContain('Finish with the secret on screen first'));
    clock.t += 8000;
    tick();
    expect(document.querySelector('#update-banner [role=alert]')).toBeNull();
    c.shown.release('generated');
    buttonNamed('Restart to update', document.getElementById('update-banner')!)!.click();
    await vi.waitFor(() => expect(fake.calls.filter(([n]) => n === 'updateInstall').map(([, a]) => a)).toEqual([['0.9.5']]));
    buttonNamed('Later', document.getElementById('update-banner')!)!.click();
    expect(document.getElementById('update-banner')!.hidden).toBe(true);
  });
});

describe('the share history', () => {
  const event = (n: number) => ({ id: `she_${n}`, event: 'shared', at: '2026-03-05T09:07:00', item_id: 'i1', scope: 'personal',
    actor: { user_id: 'usr_1' }, recipient: { display_name: 'Jon Berg' } });

  it('a run starts when the vault opens; the tab lists a hundred rows, then the next hundred', async () => {
    const all = Array.from({ length: 150 }, (_, i) => event(i));
    const srv = server({
      '/vidor/desktop/items': () => ({ json: { items: [{ id: 'i1', title: 'Mail' }], window_seconds: 900, person: { user_id: 'usr_1' } } }),
      '/vidor/desktop/share-history': () => ({ json: { owner_user_id: 'usr_1', scopes: [{ scope: 'personal' }], events: [] } }),
    });
    const { c, fake } = await start({
      srv,
      answers: {
        stateGet: saved,
        shareHistoryState: { owner_user_id: 'usr_1', cursors: {}, count: 150 },
        shareHistoryApply: { added: 0, updated: 0, removed: 0, skipped: 0, reset: false, total: 150, changed: false },
        shareHistoryList: (_owner: string, q: { offset: number; limit: number }) =>
          ({ events: all.slice(q.offset, q.offset + q.limit), total: all.length, more: q.offset + q.limit < all.length }),
      },
    });
    await vi.waitFor(() => expect(fake.calls.some(([n]) => n === 'shareHistoryApply')).toBe(true));
    expect(srv.seen).toContain('/vidor/desktop/share-history');
    c.goToSection('settings');
    buttonNamed('Share history')!.click();
    await vi.waitFor(() => expect(document.querySelectorAll('[data-history]')).toHaveLength(100));
    const first = document.querySelector('[data-history]')!.textContent!;
    expect(first).toContain('Shared with Jon Berg');
    expect(first).toContain('Mail · You');
    expect(first).toContain('5 Mar 2026, 09:07');
    expect(text('.hfoot')).toContain('100 of 150');
    buttonNamed('Show more')!.click();
    await vi.waitFor(() => expect(document.querySelectorAll('[data-history]')).toHaveLength(150));
    expect(buttonNamed('Show more')).toBeUndefined();
    expect(fake.calls.filter(([n]) => n === 'shareHistoryList').map(([, a]) => a)).toEqual([
      ['usr_1', { offset: 0, limit: 100 }], ['usr_1', { offset: 100, limit: 100 }]]);
    // A sign-out makes the next pairing's run due at once.
    expect(c.settingsUi.historySchedule.due(c.now())).toBe(false);
    c.settingsUi.signedOut();
    expect(c.settingsUi.historySchedule.due(c.now())).toBe(true);
  });

  it('before any vault read the stored owner is listed; a list that cannot be read says so in the pane', async () => {
    const srv = server({ '/vidor/desktop/items': () => ({ status: 503, json: { detail: { code: 'down', message: 'Resting.' } } }) });
    await openSettings('Share history', { srv, answers: { shareHistoryState: { owner_user_id: 'usr_1', cursors: {}, count: 1 }, shareHistoryList: new Error('the store is sealed with another key') } });
    await vi.waitFor(() => expect(text('.setbody')).toContain('This computer’s share history could not be read: the store is sealed with another key'));
  });
});

describe('the profile section', () => {
  it('reads the profile when it opens; no second step and the current computer are shown', async () => {
    const srv = server({
      '/vidor/desktop/profile': () => ({ json: {
        person: { display_name: 'Mara Lind', email: 'mara@example.org', email_verified: false },
        sign_in: { has_password: false, factors: [] },
        devices: [{ id: 'dev_1', kind: 'desktop', name: 'OLD NAME', current: true, last_used_at: null }],
        activity: [],
      } }),
    });
    const { c } = await start({ answers: { stateGet: saved }, srv });
    c.goToSection('profile');
    expect(text('.mainarea')).toContain('Reading your profile…');
    await vi.waitFor(() => expect(text('.mainarea')).toContain('No second step yet'));
    const body = main().textContent!;
    expect(body).toContain('Not verified');
    expect(body).toContain('Not set — you sign in another way');
    expect(text('[data-device=dev_1]')).toContain('TESTPC');
    expect(text('[data-device=dev_1]')).toContain('This computer');
    expect(body).toContain('Nothing in the last 30 days');
  });

  it('a failed read offers “Try again”, which reads again', async () => {
    let reads = 0;
    const srv = server({ '/vidor/desktop/profile': () => { reads += 1; return reads === 1 ? { status: 500, json: { detail: { code: 'oops', message: 'The profile is resting.' } } } : { json: { person: { display_name: 'Mara', email: 'm@example.org' } } }; } });
    const { c } = await start({ answers: { stateGet: saved }, srv });
    c.goToSection('profile');
    await vi.waitFor(() => expect(text('.mainarea .notice')).toContain('The profile is resting.'));
    buttonNamed('Try again')!.click();
    await vi.waitFor(() => expect(text('.mainarea')).toContain('Mara'));
    expect(reads).toBe(2);
  });
});
