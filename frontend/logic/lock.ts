// The vault's unlocked state on this computer: the session of one phone
// approval, ended by its window, by idleness or by any lock signal; the
// register of secrets on screen; and the unlock period and agent key window
// the server offers.
import { IDLE_CHOICES } from './settings';

export type LockReason = 'manual' | 'sleep' | 'screen_lock' | 'quit' | 'window' | 'idle' | 'disconnected' | string;

export type LockStatus =
  | { locked: true }
  | { locked: false; seconds_left: number | null; ends: 'idle' | 'window' | 'lock' };

interface Held { session: string; until: number | null; lastUsed: number; window: number | null }

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);

export class VidorLock {
  private held: Held | null = null;
  private idle: number;
  private readonly listeners: ((reason: LockReason) => void)[] = [];

  constructor(
    private readonly now: () => number = Date.now,
    idleSeconds = 300,
    public lockRemote: ((session: string) => Promise<unknown> | unknown) | null = null,
  ) {
    this.idle = (IDLE_CHOICES as readonly number[]).includes(idleSeconds) ? idleSeconds : 300;
  }

  get idleSeconds() { return this.idle; }

  open(answer: unknown): void {
    const a = isObject(answer) ? answer : {};
    if (typeof a.session !== 'string' || a.session === '') throw new Error('No vault session in the answer.');
    const now = this.now();
    if (a.window_seconds === null) {
      if (!isObject(a.unlock_period) || a.unlock_period.effective !== 'until_locked') throw new Error('The vault session has no window.');
      this.held = { session: a.session, until: null, lastUsed: now, window: null };
      return;
    }
    const w = a.window_seconds;
    if (typeof w !== 'number' || !Number.isFinite(w) || w <= 0) throw new Error('The vault session has no window.');
    this.held = { session: a.session, until: now + w * 1000, lastUsed: now, window: w };
  }

  setIdleSeconds(seconds: number): void {
    if (!(IDLE_CHOICES as readonly number[]).includes(seconds)) {
      throw new Error(`Lock when idle is one of ${IDLE_CHOICES.join(', ')} seconds.`);
    }
    this.idle = seconds;
  }

  effectiveIdleSeconds(): number | null {
    const window = this.held?.window ?? null;
    if (this.idle === 0) return window;
    if (window === null) return this.idle;
    return Math.min(this.idle, window);
  }

  status(): LockStatus {
    const h = this.held;
    if (!h) return { locked: true };
    const now = this.now();
    const windowLeft = h.until === null ? Infinity : h.until - now;
    const idle = this.effectiveIdleSeconds();
    const idleLeft = idle === null ? Infinity : h.lastUsed + idle * 1000 - now;
    if (windowLeft <= 0) { this.lock('window'); return { locked: true }; }
    if (idleLeft < 0) { this.lock('idle'); return { locked: true }; }
    if (windowLeft === Infinity && idleLeft === Infinity) return { locked: false, seconds_left: null, ends: 'lock' };
    return {
      locked: false,
      seconds_left: Math.ceil(Math.min(windowLeft, idleLeft) / 1000),
      ends: idleLeft < windowLeft ? 'idle' : 'window',
    };
  }

  current(): string | null {
    const h = this.held;
    if (!h) return null;
    const now = this.now();
    if (h.until !== null && now >= h.until) { this.lock('window'); return null; }
    const idle = this.effectiveIdleSeconds();
    if (idle !== null && now - h.lastUsed > idle * 1000) { this.lock('idle'); return null; }
    h.lastUsed = now;
    return h.session;
  }

  peek(): string | null { return this.held?.session ?? null; }

  touch(): void { if (this.held) this.held.lastUsed = this.now(); }

  lock(reason: LockReason): void {
    const h = this.held;
    if (!h) return;
    this.held = null;
    for (const l of [...this.listeners]) l(reason);
    if (this.lockRemote) {
      try {
        Promise.resolve(this.lockRemote(h.session)).catch(() => undefined);
      } catch { /* the local lock always wins */ }
    }
  }

  onLock(listener: (reason: LockReason) => void): () => void {
    this.listeners.push(listener);
    return () => {
      const i = this.listeners.indexOf(listener);
      if (i >= 0) this.listeners.splice(i, 1);
    };
  }
}

/** Minutes:seconds of a countdown; negative values count as 0. */
export function remainingText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function lockStatusText(status: LockStatus): string {
  if (status.locked) return 'Locked';
  if (status.seconds_left === null) return 'Unlocked · until you lock';
  return `Unlocked · locks in ${remainingText(status.seconds_left)}`;
}

export const SHOWN_KINDS = ['generated', 'clipboard', 'card', 'identity', 'code'] as const;
export type ShownKind = (typeof SHOWN_KINDS)[number];

export class ShownSecrets {
  private readonly until = new Map<ShownKind, number>();
  constructor(private readonly now: () => number = Date.now) {}
  hold(kind: ShownKind) { this.until.set(kind, Infinity); }
  holdFor(kind: ShownKind, seconds: number) { this.until.set(kind, this.now() + seconds * 1000); }
  release(kind: ShownKind) { this.until.delete(kind); }
  what(): ShownKind[] {
    const now = this.now();
    return SHOWN_KINDS.filter((k) => { const t = this.until.get(k); return t !== undefined && now < t; });
  }
  shown() { return this.what().length > 0; }
}

// ---- unlock period and agent key window ----

export const PERIOD_LABELS: Record<string, string> = {
  '1m': '1 minute', '5m': '5 minutes', '15m': '15 minutes', '30m': '30 minutes',
  '1h': '1 hour', '4h': '4 hours', '8h': '8 hours', until_locked: 'Until I lock it',
};
export const AGENT_KEY_KEYS = ['5m', '15m', '30m', '1h', '4h', '8h'];

export interface UnlockPeriod {
  choice: string | null;
  effective: string;
  seconds: number | null;
  clamped: boolean;
  ceiling: { choice: string; organizations: string[] } | null;
  choices: { key: string; seconds: number | null; allowed: boolean }[];
}

const positive = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;
const known = (k: unknown): k is string => typeof k === 'string' && Object.hasOwn(PERIOD_LABELS, k);

export function readUnlockPeriod(value: unknown): UnlockPeriod | null {
  if (!isObject(value) || !known(value.effective)) return null;
  const seconds = value.seconds ?? null;
  if (seconds !== null && !positive(seconds)) return null;
  const choice = value.choice ?? null;
  if (choice !== null && !known(choice)) return null;
  if (!Array.isArray(value.choices)) return null;
  const choices = [];
  for (const c of value.choices) {
    if (!isObject(c) || !known(c.key) || typeof c.allowed !== 'boolean') return null;
    const s = c.seconds ?? null;
    if (s !== null && !positive(s)) return null;
    choices.push({ key: c.key, seconds: s, allowed: c.allowed });
  }
  let ceiling = null;
  if (value.ceiling !== undefined && value.ceiling !== null) {
    const c = value.ceiling;
    if (!isObject(c) || !known(c.choice) || !Array.isArray(c.organizations)) return null;
    ceiling = { choice: c.choice, organizations: c.organizations.filter((o: unknown): o is string => typeof o === 'string') };
  }
  return { choice, effective: value.effective, seconds, clamped: value.clamped === true, ceiling, choices };
}

/** The window minutes of the vault answer: its window seconds (300 when absent) in whole minutes, at least 1. */
export function windowMinutes(windowSeconds: number | null | undefined): number {
  return Math.max(1, Math.round((typeof windowSeconds === 'number' ? windowSeconds : 300) / 60));
}

export function unlockDuration(period: UnlockPeriod | null, minutes: number): string {
  if (period?.effective === 'until_locked') return 'until you lock it';
  if (period) return `for ${PERIOD_LABELS[period.effective]}`;
  return `for ${minutes} minute${minutes === 1 ? '' : 's'}`;
}

/** The unlock period's two lines: what stays browsable and how long one approval lasts, then when it locks itself. */
export function lockExplanationLines(period: UnlockPeriod | null, minutes: number, idleMinutes: number): [string, string] {
  const first = `Titles and user names stay browsable. Passwords, codes, secrets and card details need your phone — one approval unlocks this computer ${unlockDuration(period, minutes)}.`;
  const parts: string[] = [];
  if (period && period.effective !== 'until_locked') parts.push(`after ${PERIOD_LABELS[period.effective]}`);
  if (!period) parts.push(`after ${minutes} minutes`);
  if (idleMinutes > 0) parts.push(`after ${idleMinutes} idle minute${idleMinutes === 1 ? '' : 's'}`);
  const second = parts.length > 0
    ? `Locks itself ${parts.join(', ')}, and when this computer sleeps or its screen locks.`
    : 'Locks when you lock it, when this computer sleeps or its screen locks, and when you quit.';
  return [first, second];
}

export function lockExplanation(period: UnlockPeriod | null, minutes: number, idleMinutes: number): string {
  return lockExplanationLines(period, minutes, idleMinutes).join(' ');
}

export function nextUnlockText(period: UnlockPeriod | null, minutes: number): string {
  if (period?.effective === 'until_locked') return 'until you lock it';
  if (period) return `for the next ${PERIOD_LABELS[period.effective]}`;
  return `for the next ${minutes} minutes`;
}

function namesList(names: string[]): string {
  if (names.length <= 1) return names.join('');
  if (names.length === 2) return `${names[0]} and ${names[1]}`;
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

export function ceilingNote(period: UnlockPeriod | null): string | null {
  const c = period?.ceiling;
  if (!c || c.choice === 'until_locked' || c.organizations.length === 0) return null;
  return `${namesList(c.organizations)} ${c.organizations.length === 1 ? 'allows' : 'allow'} at most ${PERIOD_LABELS[c.choice]}.`;
}

export function unlockWhy(reason: 'unlock' | 'copy', period: UnlockPeriod | null, minutes: number): string {
  if (reason === 'unlock') return `One approval unlocks this computer ${unlockDuration(period, minutes)}.`;
  if (!period) return `Then your copy finishes by itself, and the next copies in ${minutes} minutes don’t ask.`;
  if (period.effective === 'until_locked') return 'Then your copy finishes by itself, and the next copies don’t ask until you lock it.';
  return `Then your copy finishes by itself, and the next copies in ${PERIOD_LABELS[period.effective]} don’t ask.`;
}

/** The idle choices Settings lists, for the limit (seconds, null without end) and whether an unlock period exists. */
export function offeredIdleChoices(limit: number | null, periodPresent: boolean): number[] {
  return (IDLE_CHOICES as readonly number[]).filter((c) => {
    if (c === 0) return periodPresent;
    if (!periodPresent && c > 300) return false;
    return limit === null || c <= limit || c === 60;
  });
}

/** "Off", or "After <n> min". */
export function idleChoiceLabel(seconds: number): string {
  return seconds === 0 ? 'Off' : `After ${seconds / 60} min`;
}

/** Settings' idle list: the offered choices, the current setting added when missing, ascending, labelled. */
export function idleSettingChoices(limit: number | null, periodPresent: boolean, current: number): { seconds: number; label: string }[] {
  const offered = offeredIdleChoices(limit, periodPresent);
  if (!offered.includes(current)) offered.push(current);
  return offered.sort((a, b) => a - b).map((seconds) => ({ seconds, label: idleChoiceLabel(seconds) }));
}

export interface AgentKeyWindow {
  choice: string | null;
  minutes: number;
  default_minutes: number;
  clamped: boolean;
  ceiling: { choice: string; organizations: string[] } | null;
  choices: { key: string; seconds: number; allowed: boolean }[];
  windows: { id: string; agent: string; server: string | null; login_id: string | null; opened_at: string; expires_at: string }[];
}

const agentKey = (k: unknown): k is string => typeof k === 'string' && AGENT_KEY_KEYS.includes(k);
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function readAgentKeyWindow(value: unknown): AgentKeyWindow | null {
  if (!isObject(value) || !positive(value.minutes) || !Array.isArray(value.choices)) return null;
  const choice = value.choice ?? null;
  if (choice !== null && !agentKey(choice)) return null;
  const ceiling = isObject(value.ceiling) && agentKey(value.ceiling.choice) && Array.isArray(value.ceiling.organizations)
    ? { choice: value.ceiling.choice, organizations: value.ceiling.organizations.filter((o: unknown): o is string => typeof o === 'string') }
    : null;
  return {
    choice,
    minutes: value.minutes,
    default_minutes: positive(value.default_minutes) ? value.default_minutes : 30,
    clamped: value.clamped === true,
    ceiling,
    choices: value.choices.filter((c: unknown) => isObject(c) && agentKey(c.key) && positive(c.seconds) && typeof c.allowed === 'boolean')
      .map((c: any) => ({ key: c.key, seconds: c.seconds, allowed: c.allowed })),
    windows: (Array.isArray(value.windows) ? value.windows : [])
      .filter((w: unknown) => isObject(w) && nonEmpty(w.id) && nonEmpty(w.agent) && nonEmpty(w.opened_at) && nonEmpty(w.expires_at))
      .map((w: any) => ({ id: w.id, agent: w.agent, server: nonEmpty(w.server) ? w.server : null,
        login_id: nonEmpty(w.login_id) ? w.login_id : null, opened_at: w.opened_at, expires_at: w.expires_at })),
  };
}

export function agentKeyLength(window: AgentKeyWindow): string {
  const m = window.minutes;
  if (m % 60 === 0) return `${m / 60} hour${m === 60 ? '' : 's'}`;
  return `${m} minute${m === 1 ? '' : 's'}`;
}

export function agentKeyChoice(window: AgentKeyWindow): string | null {
  return window.choice ?? window.choices.find((c) => c.seconds === window.minutes * 60)?.key ?? null;
}

export function agentKeyWindowText(w: AgentKeyWindow['windows'][number]): string {
  const at = new Date(w.expires_at);
  const time = at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  return `${w.agent} on ${w.server ?? 'a server'}${w.login_id ? ` (login ${w.login_id})` : ''}, until ${time}`;
}

// ---- changing the unlock period and the agent key window (Settings) ----

/** What the change flows reach: the server, the held session, the unlock flow and the error wording. */
export interface LockChangeDeps {
  client: {
    setUnlockPeriod(session: string, choice: string): Promise<UnlockPeriod>;
    setAgentKeyWindow(session: string, choice: string): Promise<unknown>;
    endAgentKeyWindow(session: string, windowId?: string | null): Promise<unknown>;
  };
  lock: { peek(): string | null };
  /** Unlocks with the phone (`unlockVidor`); resolves once a session is held. */
  unlock(): Promise<unknown>;
  wordError(error: unknown): string;
}

/** The parts of the vault answer these flows replace. */
export interface LockSettingsAnswer {
  unlock_period?: unknown;
  agent_key_window?: unknown;
}

/** A change's outcome: the vault answer to keep from now on and the message to show. */
export interface LockChange<T extends LockSettingsAnswer> {
  vault: T;
  message: string;
  changed: boolean;
}

export const NOT_CHANGED = 'Not changed: ';

async function heldSession(deps: LockChangeDeps): Promise<string> {
  const held = deps.lock.peek();
  if (held !== null) return held;
  await deps.unlock();
  const session = deps.lock.peek();
  if (session === null) throw new Error('Unlock your vault first.');
  return session;
}

async function change<T extends LockSettingsAnswer>(vault: T, deps: LockChangeDeps,
  run: (session: string) => Promise<{ vault: T; message: string }>): Promise<LockChange<T>> {
  try {
    return { ...(await run(await heldSession(deps))), changed: true };
  } catch (e) {
    return { vault, message: NOT_CHANGED + deps.wordError(e), changed: false };
  }
}

/** Changing the unlock period; null when the vault answer has none to change. */
export async function changeUnlockPeriod<T extends LockSettingsAnswer>(vault: T, key: string, deps: LockChangeDeps):
  Promise<LockChange<T> | null> {
  if (readUnlockPeriod(vault.unlock_period) === null) return null;
  return change(vault, deps, async (session) => {
    const period = await deps.client.setUnlockPeriod(session, key);
    const text = period.effective === 'until_locked' ? 'until you lock it' : PERIOD_LABELS[period.effective];
    return { vault: { ...vault, unlock_period: period }, message: `From your next unlock: ${text}.` };
  });
}

// An answer with `choices` is the whole window record; one with only
// `windows` brings the open windows.
function withAgentKeyAnswer<T extends LockSettingsAnswer>(vault: T, answer: unknown): T {
  if (isObject(answer) && Array.isArray(answer.choices)) return { ...vault, agent_key_window: answer };
  if (isObject(answer) && Array.isArray(answer.windows) && isObject(vault.agent_key_window)) {
    return { ...vault, agent_key_window: { ...vault.agent_key_window, windows: answer.windows } };
  }
  return vault;
}

/** Setting the length of the agent key window. */
export function changeAgentKeyWindow<T extends LockSettingsAnswer>(vault: T, key: string, deps: LockChangeDeps): Promise<LockChange<T>> {
  return change(vault, deps, async (session) => ({
    vault: withAgentKeyAnswer(vault, await deps.client.setAgentKeyWindow(session, key)),
    message: `From the next window: ${PERIOD_LABELS[key] ?? key}.`,
  }));
}

/** Ending one agent's window (its id), or every window (none). */
export function endAgentKeyWindows<T extends LockSettingsAnswer>(vault: T, windowId: string | null, deps: LockChangeDeps):
  Promise<LockChange<T>> {
  return change(vault, deps, async (session) => ({
    vault: withAgentKeyAnswer(vault, await deps.client.endAgentKeyWindow(session, windowId)),
    message: windowId === null
      ? 'Ended. Every agent asks your phone again next time.'
      : 'Ended. That agent asks your phone again next time.',
  }));
}

// ---- telling the native side ----

export interface LockNative {
  agentChannelLockState(unlocked: boolean, seconds: number): Promise<unknown>;
  sshTerminalSession(session: string | null, seconds: number): Promise<unknown>;
  localFilesClose(): Promise<unknown>;
}

/**
 * Keeps the native side's unlocked-until time in step with the lock: a
 * report after every unlock, at start, whenever the one-second tick sees the
 * state change, and every tenth tick while unlocked (the native side caps
 * what it keeps at an hour, so the refresh keeps an unlock without end alive).
 */
export class LockReporter {
  private ticks = 0;
  private lastLocked: boolean | null = null;

  constructor(private readonly lock: VidorLock, private readonly native: LockNative) {}

  /** Sends the current state; failures are the native side's and are not the window's to show. */
  report(): void {
    const status = this.lock.status();
    this.lastLocked = status.locked;
    if (status.locked) {
      this.native.agentChannelLockState(false, 0).catch(() => undefined);
      this.native.sshTerminalSession(null, 0).catch(() => undefined);
      return;
    }
    const seconds = status.seconds_left ?? 3600;
    this.native.agentChannelLockState(true, seconds).catch(() => undefined);
    this.native.sshTerminalSession(this.lock.peek(), seconds).catch(() => undefined);
  }

  /** Call once a second. */
  tick(): void {
    this.ticks += 1;
    const locked = this.lock.status().locked;
    if (locked !== this.lastLocked || (!locked && this.ticks % 10 === 0)) this.report();
  }

  /** What every lock does on the native side, whatever its reason. */
  installLockListener(onLocked?: (reason: LockReason) => void): () => void {
    return this.lock.onLock((reason) => {
      this.lastLocked = true;
      this.native.agentChannelLockState(false, 0).catch(() => undefined);
      this.native.sshTerminalSession(null, 0).catch(() => undefined);
      this.native.localFilesClose().catch(() => undefined);
      onLocked?.(reason);
    });
  }
}

/** What the lock needs of the window: the lock events and somewhere to catch activity. */
export interface LockSignalSources {
  onLock(handler: (reason: unknown) => void): unknown;
}
export interface ActivityTarget {
  addEventListener(type: string, listener: () => void, options: { capture: boolean; passive?: boolean }): void;
  removeEventListener(type: string, listener: () => void, options: { capture: boolean }): void;
}

export const ALREADY_LOCKED = 'Your vault is already locked.';

/**
 * Locks on the native side's signal (tray, sleep, screen lock, quit) with its
 * reason, and counts every pointer and key press in the window as use. A
 * "manual" signal while already locked only tells the person so.
 */
export function wireLockSignals(
  lock: VidorLock, native: LockSignalSources, activity: ActivityTarget | null, tellPerson: (text: string) => void,
): () => void {
  const unlisten = native.onLock((reason) => {
    const why = typeof reason === 'string' && reason !== '' ? reason : 'manual';
    if (lock.status().locked) {
      if (why === 'manual') tellPerson(ALREADY_LOCKED);
      return;
    }
    lock.lock(why);
  });
  const touch = () => lock.touch();
  for (const type of ['pointerdown', 'keydown']) activity?.addEventListener(type, touch, { capture: true, passive: true });
  return () => {
    // The shell answers the unlisten function itself or a promise of it.
    void Promise.resolve(unlisten).then((off) => { if (typeof off === 'function') off(); }, () => undefined);
    for (const type of ['pointerdown', 'keydown']) activity?.removeEventListener(type, touch, { capture: true });
  };
}
