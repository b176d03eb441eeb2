// The front end's own settings, kept as texts in the web view's local storage.

export const IDLE_CHOICES = [0, 60, 120, 300, 600, 900, 1800] as const;
export const DEFAULT_IDLE_SECONDS = 300;

const KEY = {
  idle: 'quorel.vidor.idle_seconds',
  biometric: 'quorel.vidor.require_biometric',
  profile: 'quorel.vidor.profile',
  legacyGrants: 'quorel.vidor.local_grants',
  keepCopies: 'quorel.vidor.keepCopies',
} as const;

/** What the settings need of local storage. */
export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem?(key: string): void;
}

/** A profile key: "personal", "shared", "all" or "org:" and an organisation's id. */
export function isProfileKey(text: unknown): text is string {
  return typeof text === 'string' && text.length <= 200 && (/^(personal|shared|all)$/.test(text) || /^org:[A-Za-z0-9_.:-]+$/.test(text));
}

export interface LegacyGrant {
  request_id: string;
  items: unknown[];
  [key: string]: unknown;
}

export class LocalSettings {
  constructor(private readonly storage: StorageLike | null | undefined) {}

  read(key: string): string | undefined {
    try {
      const v = this.storage?.getItem(key);
      return typeof v === 'string' ? v : undefined;
    } catch {
      return undefined;
    }
  }

  write(key: string, text: string): void {
    try { this.storage?.setItem(key, text); } catch { /* a failing storage keeps nothing */ }
  }

  idleSeconds(): number {
    const text = this.read(KEY.idle)?.trim();
    if (!text || !/^[0-9]+$/.test(text)) return DEFAULT_IDLE_SECONDS;
    const n = Number(text);
    return (IDLE_CHOICES as readonly number[]).includes(n) ? n : DEFAULT_IDLE_SECONDS;
  }

  setIdleSeconds(n: number): void {
    if (!(IDLE_CHOICES as readonly number[]).includes(n)) throw new Error('Not a Lock when idle choice.');
    this.write(KEY.idle, String(n));
  }

  requireBiometric(): boolean { return this.read(KEY.biometric) === '1'; }
  setRequireBiometric(on: boolean): void { this.write(KEY.biometric, on ? '1' : '0'); }

  profile(): string | undefined {
    const v = this.read(KEY.profile);
    return isProfileKey(v) ? v : undefined;
  }

  setProfile(key: string): void {
    if (!isProfileKey(key)) throw new Error('Not a profile.');
    this.write(KEY.profile, key);
  }

  private readList(key: string): unknown[] {
    const text = this.read(key);
    if (text === undefined) return [];
    try {
      const v = JSON.parse(text);
      return Array.isArray(v) ? v : [];
    } catch {
      return [];
    }
  }

  legacyLocalGrants(): LegacyGrant[] {
    return this.readList(KEY.legacyGrants).filter((g): g is LegacyGrant =>
      !!g && typeof g === 'object' && typeof (g as LegacyGrant).request_id === 'string' && Array.isArray((g as LegacyGrant).items));
  }

  hasLegacyLocalGrants(): boolean { return this.read(KEY.legacyGrants) !== undefined; }

  dropLegacyLocalGrants(): void {
    try {
      if (this.storage?.removeItem) this.storage.removeItem(KEY.legacyGrants);
      else this.storage?.setItem(KEY.legacyGrants, '[]');
    } catch { /* kept for the next start */ }
  }

  keepCopies(): string[] {
    return this.readList(KEY.keepCopies).filter((x): x is string => typeof x === 'string' && x !== '');
  }

  setKeepCopy(itemId: string, on: boolean): void {
    const list = this.keepCopies().filter((x) => x !== itemId);
    if (on) list.push(itemId);
    this.write(KEY.keepCopies, JSON.stringify(list));
  }
}

/**
 * Moves legacy local grants into the native agent-access store once per start;
 * the setting is dropped only when the move succeeded.
 */
export async function migrateLegacyGrants(
  bridge: { agentGrantsMigrate?: (grants: readonly unknown[]) => Promise<unknown> }, settings: LocalSettings,
): Promise<boolean> {
  if (!bridge.agentGrantsMigrate || !settings.hasLegacyLocalGrants()) return false;
  try {
    await bridge.agentGrantsMigrate(settings.legacyLocalGrants());
  } catch {
    return false;
  }
  settings.dropLegacyLocalGrants();
  return true;
}
