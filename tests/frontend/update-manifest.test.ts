import { describe, expect, it, vi } from 'vitest';
import {
  CHECK_INTERVAL_MS,
  SECRET_ON_SCREEN_TEXT,
  Updater,
  bannerOf,
  blockingVersion,
  compareRelease,
  installFromView,
  isFeedFile,
  readManifest,
  settingsCheck,
  versionCode,
  type UpdateBridge,
  type UpdateCheckAnswer,
} from '../../frontend/logic/update-manifest';

const FEED = 'https://download.orbiline.test';
const TARGET = 'windows-x86_64';

function manifest(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    version: '0.9.5',
    version_code: 905,
    target: TARGET,
    min_supported_version_code: 900,
    notes: 'Fixes.',
    channel: 'direct',
    pub_date: '2026-12-01T10:00:00Z',
    url: `${FEED}/quorel-desktop-0.9.5`,
    download_url: `${FEED}/quorel-vidor_0.9.5_amd64.deb`,
    signature: 'dW50cnVzdGVkIGNvbW1lbnQ6',
    sha256: 'a'.repeat(64),
    size: 1234,
    ...overrides,
  };
}

function without(key: string): Record<string, unknown> {
  const m = manifest();
  delete m[key];
  return m;
}

describe('versionCode', () => {
  it.each([
    ['0.9.4', 904],
    ['1.2.3', 10203],
    ['1.0.0', 10000],
    ['99.99.99', 999999],
    ['01.02.03', 10203],
  ])('%s -> %d', (text, code) => {
    expect(versionCode(text)).toBe(code);
  });

  it.each(['1.0.100', '1.0', '1.0.0.0', 'v1.0.0', '1.0.0-beta', ' 1.0.0', '', '1..0'])('refuses %j', (text) => {
    expect(() => versionCode(text)).toThrow(`version ${JSON.stringify(text)} is not MAJOR.MINOR.PATCH (each 0–99)`);
  });
});

describe('isFeedFile', () => {
  it.each([
    [`${FEED}/quorel-vidor_0.9.5_amd64.deb`, true],
    [`${FEED}/a`, true],
    [`${FEED}/${'a'.repeat(128)}`, true],
    [`${FEED}/${'a'.repeat(129)}`, false],
    [`${FEED}/x.deb?v=1`, false],
    [`${FEED}/x.deb?`, false],
    [`${FEED}/x.deb#top`, false],
    [`${FEED}/dir/x.deb`, false],
    [`${FEED}/`, false],
    [`${FEED}/.hidden`, false],
    [`${FEED}/-x`, false],
    [`${FEED}/x%20y`, false],
    ['https://user@download.orbiline.test/x.deb', false],
    ['https://u:p@download.orbiline.test/x.deb', false],
    ['http://download.orbiline.test/x.deb', false],
    ['https://download.orbiline.test:8443/x.deb', false],
    ['https://api.orbiline.test/x.deb', false],
    ['https://download.orbiline.test.evil.example/x.deb', false],
    ['not a url', false],
    [42, false],
  ])('%s -> %s', (value, ok) => {
    expect(isFeedFile(value, FEED)).toBe(ok);
  });
});

describe('readManifest', () => {
  it('passes a manifest that keeps every rule and keeps its fields', () => {
    const release = readManifest(manifest(), TARGET, FEED);
    expect(release).toEqual({ ...manifest(), channel: 'direct' });
  });

  it('passes without a pub_date and leaves it out', () => {
    const release = readManifest(without('pub_date'), TARGET, FEED);
    expect(release).not.toBeNull();
    expect(release).not.toHaveProperty('pub_date');
  });

  it('ignores unknown keys', () => {
    expect(readManifest(manifest({ extra: { any: 1 } }), TARGET, FEED)).not.toHaveProperty('extra');
  });

  it.each([
    ['1.0.0 with code 100', manifest({ version: '1.0.0', version_code: 100, min_supported_version_code: 0 })],
    ['a part of three digits', manifest({ version: '1.0.100', version_code: 10100 })],
    ['another target', manifest({ target: 'linux-x86_64-deb' })],
    ['a code as text', manifest({ version_code: '905' })],
    ['a fractional code', manifest({ version_code: 905.5 })],
    ['a minimum above the code', manifest({ min_supported_version_code: 906 })],
    ['a negative minimum', manifest({ min_supported_version_code: -1 })],
    ['notes not text', manifest({ notes: null })],
    ['another channel', manifest({ channel: 'beta' })],
    ['a pub_date that is no date', manifest({ pub_date: 'soon' })],
    ['a null pub_date', manifest({ pub_date: null })],
    ['a download_url with a query', manifest({ download_url: `${FEED}/x.deb?x=1` })],
    ['a download_url of two segments', manifest({ download_url: `${FEED}/a/x.deb` })],
    ['a url on another host', manifest({ url: 'https://api.orbiline.test/quorel-desktop' })],
    ['an empty signature', manifest({ signature: '' })],
    ['a sha256 in capitals', manifest({ sha256: 'A'.repeat(64) })],
    ['a short sha256', manifest({ sha256: 'a'.repeat(63) })],
    ['size 0', manifest({ size: 0 })],
    ['size as text', manifest({ size: '1234' })],
    ['no version', without('version')],
    ['no version_code', without('version_code')],
    ['no signature', without('signature')],
    ['no size', without('size')],
    ['no download_url', without('download_url')],
    ['an array', [manifest()]],
    ['null', null],
  ])('refuses %s', (_name, raw) => {
    expect(readManifest(raw, TARGET, FEED)).toBeNull();
  });
});

describe('compareRelease', () => {
  const release = readManifest(manifest({ version: '0.9.6', version_code: 906, min_supported_version_code: 905 }), TARGET, FEED)!;
  it.each([
    [904, 'required'],
    [905, 'available'],
    [906, 'current'],
    [10000, 'current'],
  ])('running %d -> %s', (running, state) => {
    expect(compareRelease(release, running).state).toBe(state);
  });

  it('marks only the Linux package target as not updating itself', () => {
    expect(compareRelease(release, 904).self_update).toBe(true);
    expect(compareRelease({ ...release, target: 'linux-x86_64-deb' }, 904).self_update).toBe(false);
  });
});

interface FakeBridge extends UpdateBridge {
  calls: string[];
}

function fakeBridge(answers: Array<UpdateCheckAnswer | Error>, downloadFails = false): FakeBridge {
  const calls: string[] = [];
  return {
    calls,
    async updateCheck() {
      calls.push('update_check');
      const next = answers.length > 1 ? answers.shift()! : answers[0];
      if (next instanceof Error) throw next;
      return next;
    },
    async updateDownload() {
      calls.push('update_download');
      if (downloadFails) throw 'the update signature does not match the package';
      return null;
    },
    async updateInstall(version?: string) {
      calls.push(`update_install ${version}`);
      return null;
    },
    async updateOpenDownload(url: string, sha256: string) {
      calls.push(`update_open_download ${url} ${sha256}`);
      return null;
    },
  };
}

const answer = (raw: unknown, current = '0.9.4', target = TARGET): UpdateCheckAnswer => ({ raw, current_version: current, target });

function updater(bridge: UpdateBridge, secret = false) {
  const timers = { setInterval: vi.fn(() => 7), clearInterval: vi.fn() };
  const onChange = vi.fn();
  const u = new Updater({ bridge, secretShown: () => secret, timers, onChange, feedOrigin: FEED });
  return { u, timers, onChange };
}

describe('Updater', () => {
  it('arms a check every four hours and checks at once', async () => {
    const bridge = fakeBridge([answer(null)]);
    const { u, timers } = updater(bridge);
    await u.start();
    expect(timers.setInterval).toHaveBeenCalledWith(expect.any(Function), CHECK_INTERVAL_MS);
    expect(CHECK_INTERVAL_MS).toBe(14_400_000);
    expect(bridge.calls).toEqual(['update_check']);
  });

  it('downloads a self-updating release and becomes ready', async () => {
    const bridge = fakeBridge([answer(manifest())]);
    const { u, onChange } = updater(bridge);
    const state = await u.check();
    expect(bridge.calls).toEqual(['update_check', 'update_download']);
    expect(state).toMatchObject({ phase: 'ready', version: '0.9.5', notes: 'Fixes.', dismissed: false });
    expect(onChange).toHaveBeenCalled();
    expect(u.checking).toBe(false);
  });

  it('does not download again when the same version is found while ready, and clears dismissed', async () => {
    const bridge = fakeBridge([answer(manifest())]);
    const { u } = updater(bridge);
    await u.check();
    u.later();
    expect(bannerOf(u.state)).toBeNull();
    await u.check();
    expect(bridge.calls).toEqual(['update_check', 'update_download', 'update_check']);
    expect(u.state).toMatchObject({ phase: 'ready', dismissed: false });
    expect(bannerOf(u.state)?.action).toBe('restart');
  });

  it('offers the package download for a target that does not update itself', async () => {
    const bridge = fakeBridge([answer(manifest({ target: 'linux-x86_64-deb' }), '0.9.4', 'linux-x86_64-deb')]);
    const { u } = updater(bridge);
    await u.check();
    expect(bridge.calls).toEqual(['update_check']);
    expect(u.state).toMatchObject({ phase: 'download', version: '0.9.5' });
    expect(await u.restart()).toEqual({ restarted: false, reason: 'download_opened' });
    expect(bridge.calls[1]).toBe(`update_open_download ${FEED}/quorel-vidor_0.9.5_amd64.deb ${'a'.repeat(64)}`);
  });

  it('marks a required version before the download has ended', async () => {
    let release: () => void = () => {};
    const bridge = fakeBridge([answer(manifest({ min_supported_version_code: 905 }))]);
    bridge.updateDownload = () => new Promise((r) => { release = () => r(null); });
    const { u } = updater(bridge);
    const done = u.check();
    await vi.waitFor(() => expect(u.unsupported).toBe('0.9.5'));
    expect(blockingVersion(u, null)).toBe('0.9.5');
    expect(u.state.phase).toBe('idle');
    release();
    await done;
    expect(u.state.phase).toBe('ready');
  });

  it.each([
    ['raw null', [answer(null)]],
    ['a broken manifest', [answer(manifest({ channel: 'beta' }))]],
    ['another target', [answer(manifest({ target: 'linux-x86_64-deb' }))]],
    ['the current version', [answer(manifest(), '0.9.5')]],
    ['a lower version than the running one', [answer(manifest(), '1.0.0')]],
    ['an unreadable running version', [answer(manifest(), '0.9')]],
    ['a failing check', [new Error('offline')]],
  ])('keeps the state on %s', async (_name, answers) => {
    const bridge = fakeBridge(answers as Array<UpdateCheckAnswer | Error>);
    const { u } = updater(bridge);
    await u.check();
    expect(u.state).toEqual({ phase: 'idle' });
    expect(u.checking).toBe(false);
    expect(bridge.calls).not.toContain('update_download');
  });

  it('keeps idle after a failed download and retries on the next check', async () => {
    const bridge = fakeBridge([answer(manifest())], true);
    const { u } = updater(bridge);
    await u.check();
    expect(u.state).toEqual({ phase: 'idle' });
    await u.check();
    expect(bridge.calls.filter((c) => c === 'update_download')).toHaveLength(2);
  });

  it('runs one check at a time', async () => {
    let finish: (a: UpdateCheckAnswer) => void = () => {};
    const bridge = fakeBridge([answer(null)]);
    bridge.updateCheck = () => { bridge.calls.push('update_check'); return new Promise((r) => { finish = r; }); };
    const { u } = updater(bridge);
    const first = u.check();
    expect(u.checking).toBe(true);
    expect(await u.check()).toEqual({ phase: 'idle' });
    finish(answer(null));
    await first;
    expect(bridge.calls).toEqual(['update_check']);
  });

  it('restarts only when ready and no secret is shown', async () => {
    const idle = updater(fakeBridge([answer(null)]));
    expect(await idle.u.restart()).toEqual({ restarted: false, reason: 'nothing_ready' });

    const shownBridge = fakeBridge([answer(manifest())]);
    const shown = updater(shownBridge, true);
    await shown.u.check();
    expect(await shown.u.restart()).toEqual({ restarted: false, reason: 'secret_shown' });
    expect(shownBridge.calls.some((c) => c.startsWith('update_install'))).toBe(false);

    const readyBridge = fakeBridge([answer(manifest())]);
    const ready = updater(readyBridge);
    await ready.u.check();
    expect(await ready.u.restart()).toEqual({ restarted: true });
    expect(readyBridge.calls.at(-1)).toBe('update_install 0.9.5');
  });

  it('later does nothing while idle', () => {
    const { u, onChange } = updater(fakeBridge([answer(null)]));
    u.later();
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('bannerOf', () => {
  const release = readManifest(manifest(), TARGET, FEED)!;
  it.each([
    [{ phase: 'idle' } as const, null],
    [{ phase: 'ready', version: '0.9.5', notes: 'n', release, dismissed: true } as const, null],
    [
      { phase: 'download', version: '0.9.5', notes: 'n', release, dismissed: false } as const,
      { text: 'Quorel Vidor 0.9.5 is available', primary: 'Download', secondary: 'Later', action: 'download', version: '0.9.5', notes: 'n' },
    ],
    [
      { phase: 'ready', version: '0.9.5', notes: 'n', release, dismissed: false } as const,
      { text: 'Update ready — Restart to update', primary: 'Restart to update', secondary: 'Later', action: 'restart', version: '0.9.5', notes: 'n' },
    ],
  ])('%j', (state, banner) => {
    expect(bannerOf(state)).toEqual(banner);
  });
});

describe('settingsCheck and installFromView', () => {
  it('answers offline, invalid, current and required', async () => {
    expect(await settingsCheck(fakeBridge([new Error('down')]), FEED)).toEqual({ phase: 'offline' });
    expect(await settingsCheck(fakeBridge([answer({ version: 'x' })]), FEED)).toEqual({ phase: 'invalid' });
    expect(await settingsCheck(fakeBridge([answer(null)]), FEED)).toEqual({
      phase: 'done',
      required: null,
      view: { version: '0.9.4', notes: '', size: 0, sha256: '', download_url: '', self_update: true, state: 'current' },
    });
    const required = await settingsCheck(fakeBridge([answer(manifest({ min_supported_version_code: 905 }))]), FEED);
    expect(required).toMatchObject({ phase: 'done', required: '0.9.5', pub_date: '2026-12-01T10:00:00Z', view: { state: 'required' } });
    expect(blockingVersion({ unsupported: null }, '0.9.5')).toBe('0.9.5');
  });

  it('refuses to install with a secret on screen and opens the package of a non-updating target', async () => {
    const release = readManifest(manifest(), TARGET, FEED)!;
    const bridge = fakeBridge([answer(null)]);
    const view = compareRelease(release, 904);
    expect(await installFromView(view, bridge, () => true)).toEqual({ outcome: 'refused', message: SECRET_ON_SCREEN_TEXT });
    expect(await installFromView(view, bridge, () => false)).toEqual({ outcome: 'installing' });
    bridge.updateOpenDownload = async () => { throw 'not a .deb'; };
    expect(await installFromView({ ...view, self_update: false }, bridge, () => false)).toEqual({ outcome: 'download_opened' });
    expect(bridge.calls).toEqual(['update_install 0.9.5']);
  });
});
