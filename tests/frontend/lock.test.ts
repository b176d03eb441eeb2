import { describe, expect, it, vi } from 'vitest';
import {
  LockReporter, ShownSecrets, VidorLock, wireLockSignals, agentKeyChoice, agentKeyLength, ceilingNote, lockExplanation, lockStatusText,
  offeredIdleChoices, readAgentKeyWindow, readUnlockPeriod, remainingText, unlockDuration, unlockWhy,
  changeAgentKeyWindow, changeUnlockPeriod, endAgentKeyWindows, idleSettingChoices,
} from '../../frontend/logic/lock';
import { FakeClock } from './support/scripted';
import { FakeNative } from './support/fake-native';

const period = (effective: string, seconds: number | null, extra: Record<string, unknown> = {}) =>
  ({ choice: effective, effective, seconds, clamped: false, ceiling: null, choices: [{ key: effective, seconds, allowed: true }], ...extra });

function model(idle = 300) {
  const clock = new FakeClock();
  const remote = vi.fn(async (_s: string) => undefined);
  const lock = new VidorLock(clock.now, idle, remote);
  const reasons: string[] = [];
  lock.onLock((r) => reasons.push(r));
  return { clock, lock, remote, reasons };
}

describe('VidorLock', () => {
  it('idle Off with an 8-hour window counts down to the window end', () => {
    const { lock, clock } = model(0);
    lock.open({ session: 's', window_seconds: 28800 });
    clock.advance(3600_000);
    expect(lock.status()).toEqual({ locked: false, seconds_left: 25200, ends: 'window' });
  });

  it('until_locked with idle 300 ends by idleness; with idle Off nothing ends it', () => {
    const a = model(300);
    a.lock.open({ session: 's', window_seconds: null, unlock_period: period('until_locked', null) });
    expect(a.lock.status()).toEqual({ locked: false, seconds_left: 300, ends: 'idle' });
    const b = model(0);
    b.lock.open({ session: 's', window_seconds: null, unlock_period: period('until_locked', null) });
    const s = b.lock.status();
    expect(s).toEqual({ locked: false, seconds_left: null, ends: 'lock' });
    expect(lockStatusText(s)).toBe('Unlocked · until you lock');
    expect(b.lock.effectiveIdleSeconds()).toBeNull();
  });

  it('idle 1800 with a 900-second window makes 900 the effective idle time', () => {
    const { lock } = model(1800);
    lock.open({ session: 's', window_seconds: 900 });
    expect(lock.effectiveIdleSeconds()).toBe(900);
  });

  it('status at exactly the window end locks with "window"; current 1 ms past the idle time locks with "idle"', () => {
    const a = model(0);
    a.lock.open({ session: 's', window_seconds: 60 });
    a.clock.advance(60_000);
    expect(a.lock.status()).toEqual({ locked: true });
    expect(a.reasons).toEqual(['window']);

    const b = model(60);
    b.lock.open({ session: 's', window_seconds: 900 });
    b.clock.advance(60_000);
    expect(b.lock.current()).toBe('s');           // exactly the idle time still counts as use
    b.clock.advance(60_001);
    expect(b.lock.current()).toBeNull();
    expect(b.reasons).toEqual(['idle']);
  });

  it('current and touch count as use; peek and status do not', () => {
    const { lock, clock } = model(60);
    lock.open({ session: 's', window_seconds: 900 });
    clock.advance(50_000);
    expect(lock.peek()).toBe('s');
    expect(lock.status()).toMatchObject({ seconds_left: 10, ends: 'idle' });
    lock.touch();
    expect(lock.status()).toMatchObject({ seconds_left: 60 });
    clock.advance(30_000);
    lock.current();
    clock.advance(59_000);
    expect(lock.status()).toMatchObject({ locked: false, seconds_left: 1 });
  });

  it('two locks in a row run the listeners once and tell the server once; listeners see a locked model', async () => {
    const { lock, remote, reasons } = model();
    const seen: unknown[] = [];
    lock.onLock(() => seen.push(lock.status(), lock.peek()));
    lock.open({ session: 's1', window_seconds: 300 });
    lock.lock('manual');
    lock.lock('manual');
    expect(reasons).toEqual(['manual']);
    expect(seen).toEqual([{ locked: true }, null]);
    expect(remote).toHaveBeenCalledTimes(1);
    expect(remote).toHaveBeenCalledWith('s1');
  });

  it('a failing remote lock still locks; a removed listener is not called', () => {
    const clock = new FakeClock();
    const lock = new VidorLock(clock.now, 300, () => { throw new Error('down'); });
    const l = vi.fn();
    const off = lock.onLock(l);
    off();
    lock.open({ session: 's', window_seconds: 60 });
    expect(() => lock.lock('quit')).not.toThrow();
    expect(lock.status()).toEqual({ locked: true });
    expect(l).not.toHaveBeenCalled();
  });

  it.each([
    [{ window_seconds: 60 }, 'No vault session in the answer.'],
    [{ session: '', window_seconds: 60 }, 'No vault session in the answer.'],
    [{ session: 's', window_seconds: null }, 'The vault session has no window.'],
    [{ session: 's', window_seconds: null, unlock_period: period('1h', 3600) }, 'The vault session has no window.'],
    [{ session: 's', window_seconds: 0 }, 'The vault session has no window.'],
    [{ session: 's', window_seconds: '60' }, 'The vault session has no window.'],
    [{ session: 's' }, 'The vault session has no window.'],
  ])('open(%j) fails and leaves the model as it was', (answer, text) => {
    const { lock } = model();
    lock.open({ session: 'kept', window_seconds: 60 });
    expect(() => lock.open(answer)).toThrow(text);
    expect(lock.peek()).toBe('kept');
  });

  it('refuses an idle setting that is not a choice and keeps the old one', () => {
    const { lock } = model(300);
    expect(() => lock.setIdleSeconds(45)).toThrow('Lock when idle is one of 0, 60, 120, 300, 600, 900, 1800 seconds.');
    expect(lock.idleSeconds).toBe(300);
  });
});

describe('reports to the native side', () => {
  it('reports at start, on every change the tick sees, and every tenth tick while unlocked', () => {
    const native = new FakeNative();
    const clock = new FakeClock();
    const lock = new VidorLock(clock.now, 0);
    const reporter = new LockReporter(lock, native);
    reporter.installLockListener();
    reporter.report();
    lock.open({ session: 's', window_seconds: null, unlock_period: period('until_locked', null) });
    for (let i = 0; i < 25; i++) { clock.advance(1000); reporter.tick(); }
    const states = native.called('agentChannelLockState').map((c) => c.args);
    expect(states).toEqual([[false, 0], [true, 3600], [true, 3600], [true, 3600]]);
    expect(native.called('sshTerminalSession').map((c) => c.args)).toEqual([[null, 0], ['s', 3600], ['s', 3600], ['s', 3600]]);
    lock.lock('screen_lock');
    expect(native.called('agentChannelLockState').at(-1)?.args).toEqual([false, 0]);
    expect(native.called('localFilesClose')).toHaveLength(1);
    reporter.tick();
    expect(native.called('agentChannelLockState')).toHaveLength(5);
  });

  it('a window that runs out is reported as locked on the next tick', () => {
    const native = new FakeNative();
    const clock = new FakeClock();
    const lock = new VidorLock(clock.now, 0);
    const reporter = new LockReporter(lock, native);
    lock.open({ session: 's', window_seconds: 5 });
    reporter.report();
    expect(native.called('agentChannelLockState')[0].args).toEqual([true, 5]);
    for (let i = 0; i < 5; i++) { clock.advance(1000); reporter.tick(); }
    expect(native.called('agentChannelLockState').at(-1)?.args).toEqual([false, 0]);
  });
});

describe('ShownSecrets', () => {
  it('lists what is held in the fixed order; a timed hold ends by itself', () => {
    const clock = new FakeClock();
    const shown = new ShownSecrets(clock.now);
    shown.hold('code');
    shown.holdFor('card', 10);
    shown.hold('generated');
    expect(shown.what()).toEqual(['generated', 'card', 'code']);
    clock.advance(10_000);
    expect(shown.what()).toEqual(['generated', 'code']);
    shown.release('generated');
    shown.release('code');
    expect(shown.shown()).toBe(false);
  });
});

describe('texts and readers', () => {
  it.each([[245, '4:05'], [9, '0:09'], [-5, '0:00'], [3600, '60:00']])('remaining %s s shows %s', (s, t) => expect(remainingText(s)).toBe(t));

  it.each([
    [300, false, [60, 120, 300]],
    [28800, true, [0, 60, 120, 300, 600, 900, 1800]],
    [null, false, [60, 120, 300]],
    [30, true, [0, 60]],
  ])('offeredIdleChoices(%s, %s)', (limit, present, want) => expect(offeredIdleChoices(limit, present)).toEqual(want));

  it.each([
    [null, true, 300, ['Off', 'After 1 min', 'After 2 min', 'After 5 min', 'After 10 min', 'After 15 min', 'After 30 min']],
    [120, false, 900, ['After 1 min', 'After 2 min', 'After 15 min']],
    [30, true, 0, ['Off', 'After 1 min']],
  ])('idleSettingChoices(%s, %s, current %s) adds the current setting and labels each', (limit, present, current, want) => {
    const got = idleSettingChoices(limit, present, current);
    expect(got.map((c) => c.label)).toEqual(want);
  });

  it('reads an unlock period strictly and answers a fresh object', () => {
    const good = { ...period('8h', 28800), clamped: 1, ceiling: { choice: '8h', organizations: ['Northwind', 3] } };
    expect(readUnlockPeriod(good)).toEqual({ choice: '8h', effective: '8h', seconds: 28800, clamped: false,
      ceiling: { choice: '8h', organizations: ['Northwind'] }, choices: [{ key: '8h', seconds: 28800, allowed: true }] });
    for (const bad of [null, [], { ...good, effective: '2h' }, { ...good, seconds: 0 }, { ...good, choice: 'x' },
      { ...good, choices: [{ key: '1m', seconds: 60 }] }, { ...good, ceiling: { choice: '8h' } }, { ...good, choices: null }]) {
      expect(readUnlockPeriod(bad)).toBeNull();
    }
  });

  it('words the unlock period', () => {
    const p8 = readUnlockPeriod(period('8h', 28800));
    const ul = readUnlockPeriod(period('until_locked', null));
    expect(unlockDuration(null, 1)).toBe('for 1 minute');
    expect(unlockDuration(p8, 5)).toBe('for 8 hours');
    expect(lockExplanation(null, 5, 1)).toBe('Titles and user names stay browsable. Passwords, codes, secrets and card details need your phone — one approval unlocks this computer for 5 minutes. Locks itself after 5 minutes, after 1 idle minute, and when this computer sleeps or its screen locks.');
    expect(lockExplanation(ul, 5, 0)).toMatch(/until you lock it\. Locks when you lock it, when this computer sleeps or its screen locks, and when you quit\.$/);
    expect(unlockWhy('copy', ul, 5)).toBe('Then your copy finishes by itself, and the next copies don’t ask until you lock it.');
    expect(unlockWhy('copy', p8, 5)).toBe('Then your copy finishes by itself, and the next copies in 8 hours don’t ask.');
    const ceiling = (orgs: string[]) => readUnlockPeriod({ ...period('8h', 28800), ceiling: { choice: '4h', organizations: orgs } });
    expect(ceilingNote(ceiling(['A']))).toBe('A allows at most 4 hours.');
    expect(ceilingNote(ceiling(['A', 'B', 'C']))).toBe('A, B and C allow at most 4 hours.');
    expect(ceilingNote(ceiling([]))).toBeNull();
  });

  it('reads an agent key window, keeping only readable choices and windows', () => {
    const w = readAgentKeyWindow({ minutes: 90, choice: null, choices: [{ key: '1h', seconds: 3600, allowed: true }, { key: '1m', seconds: 60, allowed: true }],
      windows: [{ id: 'w', agent: 'A', server: '', opened_at: 'x', expires_at: 'y' }, { id: '', agent: 'B', opened_at: 'x', expires_at: 'y' }] });
    expect(w).toMatchObject({ default_minutes: 30, clamped: false, ceiling: null, choices: [{ key: '1h' }],
      windows: [{ id: 'w', server: null, login_id: null }] });
    expect(agentKeyLength(w!)).toBe('90 minutes');
    expect(agentKeyLength({ ...w!, minutes: 60 })).toBe('1 hour');
    expect(agentKeyChoice({ ...w!, minutes: 60 })).toBe('1h');
    expect(readAgentKeyWindow({ minutes: 0, choices: [] })).toBeNull();
  });
});

describe('lock signals from the native side and the window', () => {
  function wired() {
    const clock = new FakeClock();
    const lock = new VidorLock(clock.now, 60);
    const reasons: string[] = [];
    lock.onLock((r) => reasons.push(r));
    let emit: (p: unknown) => void = () => undefined;
    const listeners = new Map<string, () => void>();
    const told: string[] = [];
    const stop = wireLockSignals(lock, { onLock: (h) => { emit = h; return Promise.resolve(() => { emit = () => undefined; }); } },
      { addEventListener: (t, l) => listeners.set(t, l), removeEventListener: (t) => listeners.delete(t) }, (t) => told.push(t));
    return { clock, lock, reasons, emit: (p: unknown) => emit(p), listeners, told, stop };
  }

  it('locks with the event’s reason; a manual signal while locked only tells the person', () => {
    const w = wired();
    w.emit('manual');
    expect(w.told).toEqual(['Your vault is already locked.']);
    w.lock.open({ session: 's', window_seconds: 900 });
    w.emit('sleep');
    expect(w.reasons).toEqual(['sleep']);
    w.emit('screen_lock');
    expect(w.reasons).toEqual(['sleep']);
    expect(w.told).toHaveLength(1);
  });

  it('every pointer or key press counts as use, until unwired', async () => {
    const w = wired();
    w.lock.open({ session: 's', window_seconds: 900 });
    w.clock.advance(50_000);
    w.listeners.get('keydown')!();
    w.clock.advance(50_000);
    expect(w.lock.status()).toMatchObject({ locked: false, seconds_left: 10 });
    w.stop();
    await Promise.resolve();
    expect(w.listeners.size).toBe(0);
    w.emit('quit');
    expect(w.reasons).toEqual([]);
  });
});

describe('changing the unlock period and the agent key window', () => {
  const window = (extra: Record<string, unknown> = {}) => ({ choice: '30m', minutes: 30, choices: [{ key: '30m', seconds: 1800, allowed: true }],
    windows: [{ id: 'w1', agent: 'Claude', opened_at: '2026-12-01T10:00:00Z', expires_at: '2026-12-01T10:30:00Z' }], ...extra });

  function deps(held: string | null, fail?: unknown) {
    const calls: string[] = [];
    let session = held;
    const answer = async <T>(call: string, value: T): Promise<T> => {
      calls.push(call);
      if (fail !== undefined) throw fail;
      return value;
    };
    return {
      calls,
      deps: {
        client: {
          setUnlockPeriod: (s: string, key: string) => answer(`period ${s} ${key}`, readUnlockPeriod(period(key, key === 'until_locked' ? null : 3600))!),
          setAgentKeyWindow: (s: string, key: string) => answer(`window ${s} ${key}`, window({ choice: key, minutes: 60 })),
          endAgentKeyWindow: (s: string, id?: string | null) => answer(`end ${s} ${id}`, { windows: [] }),
        },
        lock: { peek: () => session },
        unlock: async () => { calls.push('unlock'); session = 'fresh'; },
        wordError: (e: unknown) => `worded ${String(e)}`,
      },
    };
  }

  it('says when a new unlock period applies, unlocking first when locked', async () => {
    const vault = { unlock_period: period('1h', 3600), other: 1 };
    for (const [held, key, message, calls] of [
      ['s1', '1h', 'From your next unlock: 1 hour.', ['period s1 1h']],
      [null, 'until_locked', 'From your next unlock: until you lock it.', ['unlock', 'period fresh until_locked']],
    ] as const) {
      const d = deps(held);
      const done = await changeUnlockPeriod(vault, key, d.deps);
      expect(done?.message).toBe(message);
      expect(done?.vault).toMatchObject({ other: 1, unlock_period: { effective: key } });
      expect(d.calls).toEqual(calls);
    }
    expect(await changeUnlockPeriod({ agent_key_window: null }, '1h', deps('s1').deps)).toBeNull();
  });

  it('sets and ends agent key windows with their messages', async () => {
    const vault = { agent_key_window: window() };
    const set = await changeAgentKeyWindow(vault, '1h', deps('s1').deps);
    expect(set).toMatchObject({ changed: true, message: 'From the next window: 1 hour.', vault: { agent_key_window: { choice: '1h' } } });

    const one = deps('s1');
    const endOne = await endAgentKeyWindows(vault, 'w1', one.deps);
    expect(endOne.message).toBe('Ended. That agent asks your phone again next time.');
    expect(endOne.vault.agent_key_window).toEqual({ ...window(), windows: [] });
    const all = deps(null);
    expect((await endAgentKeyWindows(vault, null, all.deps)).message).toBe('Ended. Every agent asks your phone again next time.');
    expect(one.calls).toEqual(['end s1 w1']);
    expect(all.calls).toEqual(['unlock', 'end fresh null']);
  });

  it('keeps the vault answer and says what went wrong when a change fails', async () => {
    const vault = { unlock_period: period('1h', 3600), agent_key_window: window() };
    for (const run of [
      (d: ReturnType<typeof deps>['deps']) => changeUnlockPeriod(vault, '8h', d),
      (d: ReturnType<typeof deps>['deps']) => changeAgentKeyWindow(vault, '4h', d),
      (d: ReturnType<typeof deps>['deps']) => endAgentKeyWindows(vault, 'w1', d),
    ]) {
      const done = await run(deps('s1', 'refused').deps);
      expect(done).toEqual({ vault, message: 'Not changed: worded refused', changed: false });
    }
  });
});
