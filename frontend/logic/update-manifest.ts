// The release feed's manifest as the front end judges it: the strict
// manifest rules, the version code, the required / available / current
// decision, and the Updater that drives the native update commands behind the
// update banner.
import { TIER } from './tier';

/** The target whose packages cannot install themselves (a Linux package). */
export const NON_SELF_UPDATING_TARGET = 'linux-x86_64-deb';
/** A repeating check every four hours. */
export const CHECK_INTERVAL_MS = 14_400_000;
export const SECRET_ON_SCREEN_TEXT =
  'Finish with the secret on screen first — hide it, copy it, or wait for the clipboard to clear.';

/** The answer of `update_check`. */
export interface UpdateCheckAnswer {
  raw: unknown;
  current_version: string;
  target: string;
}

/** The native commands the update flow uses (a part of the native bridge). */
export interface UpdateBridge {
  updateCheck(): Promise<UpdateCheckAnswer>;
  updateDownload(): Promise<unknown>;
  /** `version`: the one the person is shown; the app refuses when another is pending. */
  updateInstall(version?: string): Promise<unknown>;
  updateOpenDownload(url: string, sha256: string): Promise<unknown>;
}

export interface Release {
  version: string;
  version_code: number;
  notes: string;
  min_supported_version_code: number;
  channel: 'direct';
  pub_date?: string;
  target: string;
  url: string;
  signature: string;
  sha256: string;
  size: number;
  download_url: string;
}

export type ReleaseState = 'required' | 'available' | 'current';

export interface ReleaseView {
  version: string;
  notes: string;
  size: number;
  sha256: string;
  download_url: string;
  self_update: boolean;
  state: ReleaseState;
}

const VERSION = /^(\d{1,2})\.(\d{1,2})\.(\d{1,2})$/;
const FEED_FILE_PATH = /^\/[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
const SHA256 = /^[0-9a-f]{64}$/;

/** MAJOR × 10000 + MINOR × 100 + PATCH, each part 0 to 99 in one or two digits. */
export function versionCode(text: string): number {
  const m = typeof text === 'string' ? VERSION.exec(text) : null;
  if (!m) throw new Error(`version ${JSON.stringify(text)} is not MAJOR.MINOR.PATCH (each 0–99)`);
  return Number(m[1]) * 10000 + Number(m[2]) * 100 + Number(m[3]);
}

/**
 * A file of the feed: on the feed origin, no query, fragment or user
 * information, and a path of one name.
 */
export function isFeedFile(value: unknown, feedOrigin: string = TIER.feed): boolean {
  if (typeof value !== 'string') return false;
  // A bare "?" or "#" leaves the parsed query or fragment empty; the text
  // still has one.
  if (value.includes('?') || value.includes('#')) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return (
    url.origin === feedOrigin &&
    url.username === '' &&
    url.password === '' &&
    url.search === '' &&
    url.hash === '' &&
    FEED_FILE_PATH.test(url.pathname)
  );
}

const isInteger = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v);
const isText = (v: unknown): v is string => typeof v === 'string';

/** The release a manifest describes, or null when it breaks any rule. */
export function readManifest(raw: unknown, target: string, feedOrigin: string = TIER.feed): Release | null {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return null;
  const m = raw as Record<string, unknown>;
  if (!isText(m.version)) return null;
  let code: number;
  try {
    code = versionCode(m.version);
  } catch {
    return null;
  }
  if (!isInteger(m.version_code) || m.version_code !== code) return null;
  if (!isText(m.target) || m.target !== target) return null;
  const min = m.min_supported_version_code;
  if (!isInteger(min) || min < 0 || min > code) return null;
  if (!isText(m.notes)) return null;
  if (m.channel !== 'direct') return null;
  const hasDate = Object.prototype.hasOwnProperty.call(m, 'pub_date');
  if (hasDate && (!isText(m.pub_date) || Number.isNaN(Date.parse(m.pub_date)))) return null;
  if (!isFeedFile(m.url, feedOrigin) || !isFeedFile(m.download_url, feedOrigin)) return null;
  if (!isText(m.signature) || m.signature === '') return null;
  if (!isText(m.sha256) || !SHA256.test(m.sha256)) return null;
  if (!isInteger(m.size) || m.size <= 0) return null;
  const release: Release = {
    version: m.version,
    version_code: code,
    notes: m.notes,
    min_supported_version_code: min,
    channel: 'direct',
    target: m.target,
    url: m.url as string,
    signature: m.signature,
    sha256: m.sha256,
    size: m.size,
    download_url: m.download_url as string,
  };
  if (hasDate) release.pub_date = m.pub_date as string;
  return release;
}

export function compareRelease(release: Release, runningCode: number): ReleaseView {
  let state: ReleaseState = 'current';
  if (runningCode < release.min_supported_version_code) state = 'required';
  else if (runningCode < release.version_code) state = 'available';
  return {
    version: release.version,
    notes: release.notes,
    size: release.size,
    sha256: release.sha256,
    download_url: release.download_url,
    self_update: release.target !== NON_SELF_UPDATING_TARGET,
    state,
  };
}

export type UpdaterState =
  | { phase: 'idle' }
  | { phase: 'download' | 'ready'; version: string; notes: string; release: Release; dismissed: boolean };

export type RestartOutcome =
  | { restarted: true }
  | { restarted: false; reason: 'download_opened' | 'nothing_ready' | 'secret_shown' };

export interface UpdaterTimers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

export interface UpdaterOptions {
  bridge: UpdateBridge;
  /** Whether a secret is on screen (ShownSecrets). */
  secretShown: () => boolean;
  timers: UpdaterTimers;
  onChange: (updater: Updater) => void;
  /** The tier's feed origin (the download host). */
  feedOrigin?: string;
}

/** Drives the update banner: checks, downloads in the background, restarts. */
export class Updater {
  state: UpdaterState = { phase: 'idle' };
  /** The version that is required, or null. */
  unsupported: string | null = null;
  checking = false;
  private timer: unknown = null;

  constructor(private readonly options: UpdaterOptions) {}

  /** Arms the repeating check, then checks at once. */
  start(): Promise<UpdaterState> {
    if (this.timer === null) {
      this.timer = this.options.timers.setInterval(() => void this.check(), CHECK_INTERVAL_MS);
    }
    return this.check();
  }

  stop(): void {
    if (this.timer !== null) this.options.timers.clearInterval(this.timer);
    this.timer = null;
  }

  async check(): Promise<UpdaterState> {
    if (this.checking) return this.state;
    this.checking = true;
    try {
      const { bridge, feedOrigin } = this.options;
      const answer = await bridge.updateCheck();
      if (answer.raw === null || answer.raw === undefined) return this.state;
      const release = readManifest(answer.raw, answer.target, feedOrigin);
      if (!release) return this.state;
      const view = compareRelease(release, versionCode(answer.current_version));
      const unsupported = view.state === 'required' ? release.version : null;
      if (unsupported !== this.unsupported) {
        // Unlocking is blocked from here on, before any download ends.
        this.unsupported = unsupported;
        this.changed();
      }
      if (view.state === 'current') return this.state;
      const { state } = this;
      if (view.self_update) {
        if (state.phase === 'ready' && state.version === release.version) {
          this.state = { ...state, dismissed: false };
        } else {
          await bridge.updateDownload();
          this.state = { phase: 'ready', version: release.version, notes: release.notes, release, dismissed: false };
        }
      } else {
        this.state = { phase: 'download', version: release.version, notes: release.notes, release, dismissed: false };
      }
      this.changed();
    } catch {
      // A failed check keeps what was known and shows nothing.
    } finally {
      this.checking = false;
    }
    return this.state;
  }

  later(): void {
    if (this.state.phase === 'idle') return;
    this.state = { ...this.state, dismissed: true };
    this.changed();
  }

  async restart(): Promise<RestartOutcome> {
    const { state } = this;
    const { bridge, secretShown } = this.options;
    if (state.phase === 'download') {
      await bridge.updateOpenDownload(state.release.download_url, state.release.sha256);
      return { restarted: false, reason: 'download_opened' };
    }
    if (state.phase !== 'ready') return { restarted: false, reason: 'nothing_ready' };
    if (secretShown()) return { restarted: false, reason: 'secret_shown' };
    await bridge.updateInstall(state.version);
    return { restarted: true };
  }

  private changed(): void {
    this.options.onChange(this);
  }
}

export interface Banner {
  text: string;
  primary: string;
  secondary: string;
  action: 'download' | 'restart';
  version: string;
  notes: string;
}

export function bannerOf(state: UpdaterState): Banner | null {
  if (state.phase === 'idle' || state.dismissed) return null;
  if (state.phase === 'download') {
    return {
      text: `Quorel Vidor ${state.version} is available`,
      primary: 'Download',
      secondary: 'Later',
      action: 'download',
      version: state.version,
      notes: state.notes,
    };
  }
  return {
    text: 'Update ready — Restart to update',
    primary: 'Restart to update',
    secondary: 'Later',
    action: 'restart',
    version: state.version,
    notes: state.notes,
  };
}

export type SettingsCheck =
  | { phase: 'offline' }
  | { phase: 'invalid' }
  | { phase: 'done'; view: ReleaseView; pub_date?: string; required: string | null };

/** The check that Settings runs by itself, beside the Updater. */
export async function settingsCheck(bridge: UpdateBridge, feedOrigin: string = TIER.feed): Promise<SettingsCheck> {
  let answer: UpdateCheckAnswer;
  try {
    answer = await bridge.updateCheck();
  } catch {
    return { phase: 'offline' };
  }
  if (answer.raw === null || answer.raw === undefined) {
    const view: ReleaseView = {
      version: answer.current_version,
      notes: '',
      size: 0,
      sha256: '',
      download_url: '',
      self_update: true,
      state: 'current',
    };
    return { phase: 'done', view, required: null };
  }
  const release = readManifest(answer.raw, answer.target, feedOrigin);
  if (!release) return { phase: 'invalid' };
  let running: number;
  try {
    running = versionCode(answer.current_version);
  } catch {
    return { phase: 'invalid' };
  }
  const view = compareRelease(release, running);
  const out: SettingsCheck = { phase: 'done', view, required: view.state === 'required' ? view.version : null };
  if (release.pub_date !== undefined) out.pub_date = release.pub_date;
  return out;
}

/** Install from the Settings view; answers what happened, or the refusal text. */
export async function installFromView(
  view: ReleaseView,
  bridge: UpdateBridge,
  secretShown: () => boolean,
): Promise<{ outcome: 'download_opened' | 'installing' } | { outcome: 'refused'; message: string }> {
  if (!view.self_update) {
    try {
      await bridge.updateOpenDownload(view.download_url, view.sha256);
    } catch {
      // Opening the download is best effort from Settings.
    }
    return { outcome: 'download_opened' };
  }
  if (secretShown()) return { outcome: 'refused', message: SECRET_ON_SCREEN_TEXT };
  await bridge.updateInstall(view.version);
  return { outcome: 'installing' };
}

/** The version that blocks unlocking: the Updater's, else the Settings check's. */
export function blockingVersion(updater: Pick<Updater, 'unsupported'>, settingsRequired: string | null): string | null {
  return updater.unsupported ?? settingsRequired;
}
