// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { errorText, sshRefusalText } from '../../../frontend/app/controller';
import { PairingError, type PairingOptions } from '../../../frontend/logic/pairing';
import { ServerError } from '../../../frontend/logic/server';
import { flush, saved, server, start, useControllerRig } from '../support/controller-rig';

useControllerRig();

describe('start-up and the skeleton', () => {
  it('builds the skeleton in order and starts on the welcome screen', async () => {
    const { stage } = await start();
    const root = document.getElementById('app') as HTMLElement;
    expect(root.className).toBe('win os-windows');
    expect([...root.querySelector('.wbody')!.children].map((e) => e.id))
      .toEqual(['agent-tap', 'stage', 'consent', 'agent-prompt', 'sheet', 'send-to-server', 'confirm', 'toast', 'cover']);
    expect([...root.querySelectorAll('.wbody > [hidden]')].map((e) => e.id)).not.toContain('stage');
    expect(root.dataset.phase).toBe('welcome');
    expect(stage()).toContain('Version 0.9.4 · updates from download.orbiline.test');
    expect(root.querySelectorAll('[style]')).toHaveLength(0);
  });

  it.each([
    ['no version', { target: 'linux-x86_64' }, 'Version 0.0.0'],
    ['a pairing of an unknown server', { target: 'windows-x86_64', version: '0.9.4' }, 'Connect'],
  ])('welcome with %s', async (_n, platform, text) => {
    const { c, stage } = await start({ platform, answers: { stateGet: { ...saved, api_origin: 'https://api.other.test' } } });
    expect(c.phase).toBe('welcome');
    expect(stage()).toContain(text);
  });

  it('a saved pairing opens the vault at home and reads it', async () => {
    const srv = server();
    const { c, fake } = await start({ answers: { stateGet: saved }, srv });
    expect(c.phase).toBe('app');
    expect(c.section).toBe('home');
    expect(srv.seen).toContain('/vidor/desktop/items');
    expect(fake.calls.map(([n]) => n)).toContain('localItemsList');
    expect(document.querySelector('.hgreet')?.textContent).toBe('Good morning');
  });
});

describe('pairing as the screens show it', () => {
  function scriptedRun(script: (o: PairingOptions) => Promise<typeof saved>) {
    let go!: () => void;
    const gate = new Promise<void>((r) => { go = r; });
    return { gate: go, run: async (o: PairingOptions) => { await gate; return script(o); } };
  }

  it('welcome → busy → sign-in → pair → app', async () => {
    let show!: (n: string | null, t: string) => void;
    let finish!: (s: typeof saved) => void;
    const s = scriptedRun(async (o) => {
      o.log?.({ step: 'browser', outcome: 'ok' });
      await new Promise<void>((r) => { show = (n, t) => { o.show(n, t); r(); }; });
      return new Promise((r) => { finish = r; });
    });
    const { c, stage, fake } = await start({ run: s.run });
    (document.querySelector('.solo .btn.primary') as HTMLButtonElement).click();
    expect(document.querySelector('.solo .btn.primary')?.getAttribute('aria-busy')).toBe('true');
    expect(stage()).toContain('Connecting…');
    s.gate();
    await flush();
    expect(c.phase).toBe('signin');
    expect(stage()).toContain('Your browser opened console.orbiline.test. Sign in there');
    show('42', '');
    await flush();
    expect(c.phase).toBe('pair');
    expect(document.querySelector('.nbox')?.getAttribute('aria-label')).toBe('The number is 42');
    expect(stage()).toContain('Tap this number on your Quorel Authenticator.');
    expect(stage()).toContain('— TESTPC');
    finish(saved);
    await vi.waitFor(() => expect(c.phase).toBe('app'));
    await vi.waitFor(() => expect(fake.calls.some(([n, a]) => n === 'diagLog' && a[0] === 'pair browser ok')).toBe(true));
  });

  it('a refusal stays on the pairing screen, Escape included; Cancel goes back', async () => {
    const s = scriptedRun(async () => { throw new PairingError('confirm', 'approval_declined', 'The person declined.', null); });
    const { c, stage } = await start({ run: s.run });
    void c.startPairing();
    s.gate();
    await vi.waitFor(() => expect(stage()).toContain('Refused on your phone'));
    expect(stage()).toContain('Nothing was connected and the new key was forgotten. Try again.');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(c.phase).toBe('pair');
    [...document.querySelectorAll<HTMLButtonElement>('#stage button')].find((b) => b.textContent === 'Cancel')!.click();
    expect(c.phase).toBe('welcome');
  });

  it.each([
    [new PairingError('discovery', 'network', 'No answer reached the app.', null), 'Can’t reach api.orbiline.test.', 'desktop sign-in may not be switched on', 'discovery'],
    [new PairingError('registration', 'http_404', 'x', null), 'Desktop sign-in isn’t switched on for this Quorel server yet.', 'api.orbiline.test does not offer', 'registration'],
    [new PairingError('token', 'network', 'x', null), 'Can’t reach api.orbiline.test.', 'Check this computer’s connection, then try again.', 'token'],
    [new PairingError('browser', 'refused', 'no opener', null), 'Your browser could not be opened.', 'no opener', 'browser'],
    [new PairingError('callback', 'access_denied', 'Sign-in was refused.', null), 'Connecting this computer stopped.', 'Sign-in was refused.', 'callback'],
  ])('a failure is worded by code and step (%s)', async (error, title, detail, step) => {
    const s = scriptedRun(async () => { throw error; });
    const { c, stage } = await start({ run: s.run });
    void c.startPairing();
    s.gate();
    await vi.waitFor(() => expect(c.phase).toBe('pair-error'));
    expect(document.querySelector('#stage [role=alert]')?.textContent).toBe(title);
    expect(stage()).toContain(detail);
    expect(stage()).toContain(`Server: api.orbiline.test · stopped at: ${step}`);
  });
});

describe('the lock, toasts and the keyboard', () => {
  it('locks after the idle time on the tick and says so; the tray lock while locked only tells', async () => {
    const { c, clock, tick, fake } = await start({ answers: { stateGet: saved } });
    c.lock.open({ session: 'sess', window_seconds: 3600 });
    tick();
    expect(fake.calls.filter(([n]) => n === 'agentChannelLockState').at(-1)?.[1]).toEqual([true, 300]);
    clock.t += 300_001;
    tick();
    expect(c.lock.status().locked).toBe(true);
    expect(document.getElementById('toast')?.textContent).toBe('Locked after 5 idle minutes.');
    expect(fake.calls.filter(([n]) => n === 'agentChannelLockState').at(-1)?.[1]).toEqual([false, 0]);
    expect(fake.calls.some(([n]) => n === 'localFilesClose')).toBe(true);
    fake.emit('onLock', 'manual');
    expect(document.getElementById('toast')?.textContent).toBe('Your vault is already locked.');
    clock.t += 4001;
    tick();
    expect(document.getElementById('toast')?.hidden).toBe(true);
  });

  it('unlocks through the phone sheet and tells the native side', async () => {
    let polls = 0;
    const srv = server({ '/vidor/desktop/unlock': (b) => ({ json: !b?.approval_id ? { approval_id: 'a1', display_number: 42 }
      : ++polls < 2 ? { approval_pending: true, retry_after_seconds: 1 } : { session: 'sess', window_seconds: 900 } }) });
    const { c, fake } = await start({ answers: { stateGet: saved }, srv });
    const unlocking = c.unlockVidor();
    await vi.waitFor(() => expect(document.querySelector('#sheet .nbox')?.getAttribute('aria-label')).toBe('The number is 42'));
    expect(await unlocking).toBe(true);
    expect(document.getElementById('sheet')?.hidden).toBe(true);
    expect(c.lock.peek()).toBe('sess');
    expect(fake.calls.filter(([n]) => n === 'sshTerminalSession').at(-1)?.[1]).toEqual(['sess', 300]);
  });

  it('Escape closes the confirm dialog before the sheet; Ctrl+F goes to the search box', async () => {
    const { c } = await start({ answers: { stateGet: saved }, srv: server({ '/vidor/desktop/unlock': () => ({ json: { approval_id: 'a1', display_number: 7, approval_pending: true, retry_after_seconds: 5 } }) }) });
    const asked = c.unlockVidor();
    c.signOut();
    const esc = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    esc();
    expect(document.getElementById('confirm')?.hidden).toBe(true);
    expect(document.getElementById('sheet')?.hidden).toBe(false);
    esc();
    expect(document.getElementById('sheet')?.hidden).toBe(true);
    expect(await asked).toBe(false);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true }));
    expect(c.section).toBe('vidor');
    expect(document.activeElement?.id).toBe('search');
  });

  it('sign-out with the server down forgets everything here and says so on the welcome screen', async () => {
    const srv = server({ '/vidor/desktop/disconnect': () => ({ status: 503, json: { error: 'down', message: 'down' } }) });
    const { c, fake, stage } = await start({ answers: { stateGet: saved }, srv });
    c.signOut();
    const dialog = document.querySelector('#confirm [role=alertdialog]');
    expect(document.getElementById(dialog?.getAttribute('aria-labelledby') ?? '')?.textContent).toBe('Sign out of this computer?');
    (document.querySelector('#confirm .btn.danger') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(c.phase).toBe('welcome'));
    expect(stage()).toContain('Disconnected on this computer. Your vault could not be reached, so also remove this computer in the console.');
    expect(fake.calls.map(([n]) => n)).toEqual(expect.arrayContaining(['localCacheClear', 'deviceKeyForget', 'stateSet']));
    expect(fake.calls.find(([n]) => n === 'stateSet')?.[1]).toEqual([null]);
    expect(c.vault.client).toBeNull();
  });

  it('dropped files outside an item tell where to drop them', async () => {
    const { fake } = await start({ answers: { stateGet: saved } });
    fake.emit('onFilesDropped', ['/tmp/a.txt']);
    expect(document.getElementById('toast')?.textContent).toBe('Open an item kept on this computer, or add a new one, to drop files on it.');
  });
});

describe('refreshing the vault', () => {
  it('a refresh that finds the selected item gone says so and returns to the list', async () => {
    let items = [{ id: 'i1', title: 'Mail' }, { id: 'i2', title: 'Bank' }];
    const srv = server({ '/vidor/desktop/items': () => ({ json: { items } }) });
    const { c } = await start({ answers: { stateGet: saved }, srv });
    c.goToSection('vidor');
    (document.querySelector('[data-item="i2"]') as HTMLButtonElement).click();
    expect(c.selected).toBe('i2');
    items = [{ id: 'i1', title: 'Mail' }];
    await c.refreshVidor(false);
    expect(c.selected).toBeNull();
    expect(document.getElementById('toast')?.textContent).toBe('This item was removed from your vault.');
    expect([...document.querySelectorAll('[data-item]')].map((e) => (e as HTMLElement).dataset.item)).toEqual(['i1']);
  });

  it('Escape closes the type picker but leaves an open form', async () => {
    const items = () => ({ json: { items: [], window_seconds: 900, types: { login: { public: ['username'], secret: ['password'] } } } });
    const { c } = await start({ answers: { stateGet: saved }, srv: server({ '/vidor/desktop/items': items }) });
    const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    c.openEditor(null);
    expect(document.querySelector('.editor.picker h2')?.textContent).toBe('What do you want to add?');
    escape();
    expect(c.editor.open).toBe(false);
    c.openEditor(null, 'login');
    escape();
    expect(document.querySelector('form.editor')).not.toBeNull();
  });

  it('a refresh leaves an open form alone: the control being used stays', async () => {
    const items = () => ({ json: { items: [], window_seconds: 900, types: { login: { public: ['username'], secret: ['password'] } } } });
    const { c } = await start({ answers: { stateGet: saved }, srv: server({ '/vidor/desktop/items': items }) });
    c.openEditor(null, 'login');
    const title = document.getElementById('f-title') as HTMLInputElement;
    title.focus();
    await c.refreshVidor(false);
    expect(document.getElementById('f-title')).toBe(title);
    expect(document.activeElement).toBe(title);
  });

  it('an item kept only on this computer stays open through a refresh: it is never in the vault’s answer', async () => {
    const local = { id: 'local-1', item_type: 'secure_note', title: 'Scans', fields: {}, secret_fields_set: [], files: [] };
    const { c } = await start({ answers: { stateGet: saved, localItemsList: [local] } });
    c.goToSection('vidor');
    (document.querySelector('[data-item="local-1"]') as HTMLButtonElement).click();
    await c.refreshVidor(false);
    expect(c.selected).toBe('local-1');
    expect(document.getElementById('toast')?.textContent).not.toBe('This item was removed from your vault.');
  });

  it('a loud refresh that fails keeps the list and words the error for the vault', async () => {
    let up = true;
    const srv = server({ '/vidor/desktop/items': () => (up ? { json: { items: [{ id: 'i1', title: 'Mail' }] } } : { status: 404, json: {} }) });
    const { c } = await start({ answers: { stateGet: saved }, srv });
    up = false;
    await c.refreshVidor(false);
    expect(document.getElementById('toast')?.textContent).toBe('Your vault is not available from your vault yet.');
    expect(c.vault.answer.items).toHaveLength(1);
    expect(document.querySelector('.syncctl [data-refresh]')?.getAttribute('title')).toMatch(/ · Could not reach Quorel just now — it tries again by itself\.$/);
    expect(document.querySelector('.syncctl [data-synced]')?.classList.contains('stale')).toBe(true);
  });
});

describe('ssh refusals', () => {
  it.each([
    ['host_not_trusting', 'db1 does not trust Vidor SSH certificates yet. Someone who manages it turns on “Trust Vidor certificates” in Quorel Vidor → Settings.'],
    ['approval_denied', 'Your phone did not approve the ssh to db1.'],
    ['something_new', 'Quorel Vidor could not sign you in to db1. Try again, or ask the person who manages it.'],
  ])('%s', (code, text) => { expect(sshRefusalText(code, 'db1')).toBe(text); });
});

describe('errorText', () => {
  it.each([
    [new ServerError('not_enabled', 'x', 404), 'Your vault is not available from your vault yet.'],
    [new ServerError('workspace_isolation', 'x', 409), 'Personal and each organisation are separate workspaces. An item stays in the one it was made in — create a new item there instead.'],
    [new ServerError('bad_thing', 'It broke.', 400), 'It broke.'],
    [new ServerError('bad_thing', '', 400), 'Orbiline refused the request.'],
    [new TypeError('Load failed'), 'Could not reach Quorel. Check your connection and try again.'],
    [new Error('plain'), 'plain'],
    // A native command's failure is its text; a refusal's code goes.
    ['The file is larger than 50 MB.', 'The file is larger than 50 MB.'],
    ['not_found: No such item here.', 'No such item here.'],
    ['not_found: ', 'not_found:'],
    ['  ', 'Something went wrong.'],
    [42, 'Something went wrong.'],
  ])('%s', (error, text) => {
    expect(errorText(error, 'Your vault')).toBe(text);
  });
});
