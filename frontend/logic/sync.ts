// Keeping the vault fresh: when a read is due, and the procedures that open,
// read and close the vault from the saved pairing. The controller asks the
// schedule on every tick and on focus, and draws what these procedures keep.
import { readGrant, readRequest } from './consent';
import { DesktopClient, defaultReaders } from './desktop';
import type { DeviceState } from './pairing';
import type { FetchLike } from './server';
import { desktopSigner } from './signing';
import { tierByApi, type Tier } from './tier';

const INTERVALS_MS = [60_000, 120_000, 300_000];
const FOCUS_MS = 10_000;

export class SyncSchedule {
  lastAttempt: number | null = null;
  lastSynced: number | null = null;
  failures = 0;
  inFlight = 0;

  interval(): number { return INTERVALS_MS[Math.min(this.failures, 2)]; }
  busy(): boolean { return this.inFlight > 0; }
  dueOnTick(now: number): boolean {
    return !this.busy() && this.lastAttempt !== null && now - this.lastAttempt >= this.interval();
  }
  dueOnFocus(now: number): boolean {
    return !this.busy() && (this.lastAttempt === null || now - this.lastAttempt >= FOCUS_MS);
  }
  begin(now: number): void { this.inFlight += 1; this.lastAttempt = now; }
  succeeded(now: number): void { this.inFlight = Math.max(0, this.inFlight - 1); this.failures = 0; this.lastSynced = now; }
  failed(): void { this.inFlight = Math.max(0, this.inFlight - 1); this.failures += 1; }
  reset(): void { this.lastAttempt = null; this.lastSynced = null; this.failures = 0; this.inFlight = 0; }
}

export interface SyncControl { at: string | null; busy: boolean; failed: boolean }

/** What the sync control shows: the last success as local hours and minutes. */
export function syncControl(s: SyncSchedule): SyncControl {
  let at: string | null = null;
  if (s.lastSynced !== null) {
    const d = new Date(s.lastSynced);
    at = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  }
  return { at, busy: s.busy(), failed: s.failures > 0 };
}

export type VaultAnswer = { items: unknown[]; [key: string]: unknown };
export const emptyVault = (): VaultAnswer => ({ items: [] });

export interface VaultBridge {
  deviceKeySign(message: string): Promise<unknown>;
  deviceKeyForget(): Promise<unknown>;
  localItemsList(): Promise<unknown>;
  localCacheList(): Promise<unknown>;
  localCacheEvict(itemId: string, keep: string[]): Promise<unknown>;
  localCacheClear(): Promise<unknown>;
  stateSet(state: unknown): Promise<unknown>;
}

export interface VaultOptions {
  bridge: VaultBridge;
  fetch?: FetchLike;
  now?: () => number;
  tiers?: readonly Tier[];
  /** Items kept only on this computer, in the item model's device-only form. */
  mapDeviceItem?: (raw: unknown) => unknown;
  /** Item ids whose attachment copies the person keeps. */
  keepCopies?: () => string[];
  /** Called with every change the sync control shows. */
  onSync?: (control: SyncControl) => void;
  /** Locks the lock model for a sign-out (which sends `lock` for the session). */
  lockForSignOut?: () => void;
  /** The share-history schedule's reset, which sign-out calls too. */
  resetShareHistory?: () => void;
}

export type ReadOutcome = { ok: true } | { ok: false; error?: unknown };

/**
 * The vault as the window holds it: the client made from the saved pairing,
 * the last vault answer, and the reads that keep it. A read keeps its answer
 * only when its client is still the current one and no newer read began.
 */
export class VaultSession {
  pairing: DeviceState | null = null;
  client: DesktopClient | null = null;
  tier: Tier | null = null;
  answer: VaultAnswer = emptyVault();
  deviceItems: unknown[] = [];
  generation = 0;
  readsSucceeded = 0;
  signingOut = false;
  readonly schedule = new SyncSchedule();
  private readonly now: () => number;

  constructor(private readonly o: VaultOptions) {
    this.now = o.now ?? Date.now;
  }

  /** Makes the client for a saved pairing; false when no tier has its API origin. */
  open(pairing: DeviceState | null): boolean {
    const tier = pairing ? tierByApi(pairing.api_origin, this.o.tiers) : undefined;
    if (!pairing || !tier) return false;
    this.pairing = pairing;
    this.tier = tier;
    this.client = new DesktopClient(tier.api, desktopSigner(this.o.bridge, pairing.device_id), this.o.fetch);
    // Agent requests and grants are read by the consent model, which the screens draw from.
    this.client.readers = { ...defaultReaders, authorization: readRequest, grant: readGrant };
    return true;
  }

  private tell(): void { this.o.onSync?.(syncControl(this.schedule)); }

  /** One read of the vault answer. */
  async read(): Promise<ReadOutcome> {
    const client = this.client;
    if (!client) return { ok: false };
    const mine = ++this.generation;
    this.schedule.begin(this.now());
    this.tell();
    try {
      const answer = await client.items() as VaultAnswer;
      if (client !== this.client) return { ok: false };
      this.schedule.succeeded(this.now());
      if (mine !== this.generation) return { ok: false };
      this.answer = answer && Array.isArray(answer.items) ? answer : { ...answer, items: [] };
      this.readsSucceeded += 1;
      return { ok: true };
    } catch (error) {
      if (client !== this.client) return { ok: false };
      this.schedule.failed();
      return { ok: false, error };
    } finally {
      if (client === this.client) this.tell();
    }
  }

  /** The items kept only on this computer; a failure keeps the old list and is answered. */
  async readDeviceItems(): Promise<unknown | null> {
    try {
      const list = await this.o.bridge.localItemsList();
      const map = this.o.mapDeviceItem ?? ((x: unknown) => x);
      this.deviceItems = Array.isArray(list) ? list.map(map) : [];
      return null;
    } catch (e) {
      return e;
    }
  }

  /** Drops cached attachment copies of items gone from the vault or not kept; any failure ends it quietly. */
  async cleanCache(): Promise<void> {
    try {
      const cached = await this.o.bridge.localCacheList() as { item_id?: unknown }[];
      if (!Array.isArray(cached)) return;
      const present = new Set(this.answer.items.map((i) => (i as { id?: unknown })?.id));
      const keep = new Set(this.o.keepCopies?.() ?? []);
      const ids = [...new Set(cached.map((c) => c?.item_id).filter((x): x is string => typeof x === 'string'))];
      for (const id of ids) if (!present.has(id) || !keep.has(id)) await this.o.bridge.localCacheEvict(id, []);
    } catch { /* the next clean-up tries again */ }
  }

  /**
   * Sign-out: tells the server, locks, forgets the key and the pairing here.
   * Answers whether the server call succeeded, or null when there was nothing
   * to sign out (or a sign-out already runs).
   */
  async signOut(): Promise<boolean | null> {
    if (!this.client || !this.pairing || this.signingOut) return null;
    this.signingOut = true;
    try {
      let reached = true;
      try { await this.client.disconnect(); } catch { reached = false; }
      this.o.lockForSignOut?.();
      await this.o.bridge.localCacheClear().catch(() => undefined);
      await this.o.bridge.deviceKeyForget().catch(() => undefined);
      await this.o.bridge.stateSet(null).catch(() => undefined);
      this.pairing = null;
      this.client = null;
      this.tier = null;
      this.answer = emptyVault();
      this.schedule.reset();
      this.o.resetShareHistory?.();
      this.tell();
      return reached;
    } finally {
      this.signingOut = false;
    }
  }
}
