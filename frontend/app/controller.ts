// The main controller: the one place that holds the window's state. It
// builds the page skeleton, decides the phase, draws the phase's screen,
// places the overlays, owns the keyboard, listens to the native events and
// runs the two screen timers. Every change ends in a redraw.
import {
  Countdown, NO_KIND, generatePassphrase, generatePassword, passwordStrength, readGeneratorPolicy, type GeneratorPolicy,
} from '../logic/generator';
import { LockReporter, ShownSecrets, VidorLock, readUnlockPeriod, remainingText, unlockWhy, windowMinutes, wireLockSignals, type LockReason } from '../logic/lock';
import type { NativeBridge } from '../logic/native';
import { filesOfController, type ItemFiles } from './item-files';
import { PairingRuns, type DeviceState, type PairingError, type PairingView } from '../logic/pairing';
import { Cancelled, ServerError, isDeclined, unlockWithPhone, type FetchLike } from '../logic/server';
import { LocalSettings, migrateLegacyGrants, type StorageLike } from '../logic/settings';
import { VaultSession } from '../logic/sync';
import { TIER, TIERS, type Tier } from '../logic/tier';
import { Updater, blockingVersion } from '../logic/update-manifest';
import type { Section } from '../screens/app-chrome';
import { AppChrome } from './chrome';
import { ListRows, addableType, healthCheckNote, listModel, vidor_list } from '../screens/vidor-list';
import { deviceOnlyForm, isDeviceOnly, itemsOfProfile, profileName, type Item, type Scope, type Types } from '../logic/items';
import { VaultDetail } from './vault-detail';
import { generator_screen, update_generator_in_place, type GeneratorState } from '../screens/generator';
import { loading_screen, pair_error_screen, pair_screen, pairErrorWording, signin_screen, welcome_screen } from '../screens/onboarding';
import { confirm_view, sheet_view, toast_view, type ConfirmModel, type SheetModel, type ToastModel, type ToastTone } from '../screens/overlays';
import { VaultEditor } from './vault-editor';
import { SettingsState } from './settings';
import { import_wizard } from '../screens/import';
import { ImportFlow } from './import';
import { importTarget } from '../logic/import';
import { translate } from '../ui/catalogue';
import { icon } from '../ui/icons';
import { LOGO_SIZES, button, element, logo, replace_children, title_bar } from '../ui/kit';
import { AgentsUi, type AgentsHost } from './agents';
import { AgentsView } from './agents-view';

export type Phase = 'loading' | 'welcome' | 'presettings' | 'signin' | 'pair' | 'pair-error' | 'app';
export type Os = 'macos' | 'windows' | 'linux';

export interface PlatformAnswer { target?: unknown; name?: unknown; version?: unknown }

export const OS_WORDS: Record<Os, { system: string; kbd: string; verify: string; clipboard: string; serverAccess: boolean }> = {
  macos: { system: 'macOS', kbd: '⌘F', verify: 'Touch ID', clipboard: 'Copies are marked concealed, so clipboard managers and Universal Clipboard skip them.', serverAccess: true },
  windows: { system: 'Windows', kbd: 'Ctrl+F', verify: 'Windows Hello', clipboard: 'Copies are excluded from Windows clipboard history and cloud clipboard.', serverAccess: false },
  linux: { system: 'Ubuntu', kbd: 'Ctrl+F', verify: 'fingerprint', clipboard: 'Ubuntu has no standard “hide from history” mark; KDE’s password hint is set.', serverAccess: true },
};

export function osOf(target: unknown): Os {
  const t = typeof target === 'string' ? target : '';
  return t.startsWith('darwin') ? 'macos' : t.startsWith('windows') ? 'windows' : 'linux';
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The general wording of an error, for toasts and inline errors. */
export function errorText(error: unknown, subject = 'That'): string {
  if (error instanceof ServerError) {
    if (error.status === 404 || error.code === 'not_enabled' || error.code === 'field_not_served_here') return `${subject} is not available from your vault yet.`;
    if (error.code === 'workspace_isolation') return translate('account.vidor.workspace_isolation');
    const text = error.message.replace(/^[a-z0-9_]+: /, '').trim();
    return text || 'Orbiline refused the request.';
  }
  if (error instanceof TypeError) return 'Could not reach Quorel. Check your connection and try again.';
  if (error instanceof Error) return error.message || 'Something went wrong.';
  // A native command's failure arrives as its text; a bridge refusal's
  // leading code goes, as a server error's does.
  if (typeof error === 'string' && error.trim()) return error.replace(/^[a-z0-9_]+: /, '').trim() || error.trim();
  return 'Something went wrong.';
}

/** What the person reads when the native side refused an ssh sign-in. */
export function sshRefusalText(code: string, server: string): string {
  switch (code) {
    case 'host_not_trusting':
      return `${server} does not trust Vidor SSH certificates yet. Someone who manages it turns on “Trust Vidor certificates” in Quorel Vidor → Settings.`;
    case 'not_found': return `You no longer have access to ${server} in Vidor, so Quorel Vidor did not sign you in.`;
    case 'step_up_required': return `Unlock Quorel Vidor, then ssh to ${server} again.`;
    case 'not_enabled': return 'Vidor SSH certificates are not turned on for your organisation yet.';
    case 'approval_timed_out':
    case 'approval_denied': return `Your phone did not approve the ssh to ${server}.`;
    default: return `Quorel Vidor could not sign you in to ${server}. Try again, or ask the person who manages it.`;
  }
}

export const LOCK_TOASTS: Record<string, (idleSeconds: number) => string> = {
  manual: () => 'Locked.',
  window: () => 'Locked — the unlock window ended. Approve on your phone to unlock again.',
  idle: (s) => `Locked after ${plural(Math.round(s / 60), 'idle minute')}.`,
  sleep: () => 'Locked — this computer went to sleep.',
  screen_lock: () => 'Locked — the screen locked.',
  quit: () => 'Locked.',
  disconnected: () => 'Disconnected.',
};

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

export interface ControllerOptions {
  fetch?: FetchLike;
  now?: () => number;
  storage?: StorageLike | null;
  timers?: Timers;
  tiers?: readonly Tier[];
  window?: Window | null;
  /** The pairing run (tests give their own). */
  runPairing?: ConstructorParameters<typeof PairingRuns>[0]['run'];
}

type ToastState = ToastModel & { until: number | null; countdown?: Countdown; word?: string };

export function hostOf(url: string): string {
  try { return new URL(url).host; } catch { return url; }
}

export class Controller {
  phase: Phase = 'loading';
  section: Section = 'home';
  readonly os: Os;
  readonly version: string;
  readonly computerName: string;
  readonly root: HTMLElement;
  readonly el: Record<string, HTMLElement> = {};
  readonly settings: LocalSettings;
  readonly lock: VidorLock;
  readonly reporter: LockReporter;
  readonly shown: ShownSecrets;
  readonly vault: VaultSession;
  readonly pairing: PairingRuns;
  readonly updater: Updater;
  /** Where the shown item and its files live (files cards, "Available on", moves). */
  readonly files: ItemFiles;
  readonly now: () => number;
  readonly tiers: readonly Tier[];
  readonly detail: VaultDetail;
  private readonly listRows = new ListRows();
  /** The title the v2 header shows above the list. */
  private v2Title: string | null = null;
  welcomeError: string | null = null;
  pairError: { title: string; detail: string; server: string; step: string; tier: Tier } | null = null;
  pairView: PairingView;
  biometric: { available: boolean; kind: string; reason?: string } = { available: false, kind: 'none' };
  sheet: (SheetModel & { abort: AbortController; run: () => void; cancelResolve?: () => void }) | null = null;
  confirm: (ConfirmModel & { onConfirm: () => Promise<void> | void }) | null = null;
  toast: ToastState | null = null;
  readonly settingsUi: SettingsState;
  generator: GeneratorState = {
    policy: null, mode: 'password', value: '', hidden: false, length: 0, words: 0, classes: [], strength: null, copied: false, error: null,
  };
  selected: string | null = null;
  /** The vault list's scope: the side nav, the chips, "Show all" and "Fix" set it. */
  listScope: Scope = { kind: 'category', type: 'all' };
  /** The frame of the app phase: nav, account, lock pill, sync, home, and the v2 layout. */
  chrome!: AppChrome;
  visible = true;
  cover = false;
  readonly editor: VaultEditor;
  readonly importFlow = new ImportFlow({
    client: () => this.vault.client,
    session: async () => ((await this.unlockVidor()) ? this.lock.current() : null),
    readEverything: () => this.readEverything(),
    openExportPage: (url) => this.bridge.openExportPage(url),
    errorText: (e) => errorText(e),
    changed: () => { if (this.phase === 'app' && this.section === 'import') this.redrawApp(); },
    leave: () => this.goToSection('vidor'),
  });
  readonly agentsUi: AgentsUi;
  readonly agentsView: AgentsView;
  /** The agent requests waiting for this computer (the home card and the waiting bell count them). */
  get pending(): readonly unknown[] { return this.agentsUi.pending; }
  private lastLocked = true;
  private ticks = 0;
  private quarterTicks = 0;
  private readonly timers: Timers;
  private readonly intervals: unknown[] = [];
  private readonly offs: (() => void)[] = [];

  constructor(
    readonly doc: Document,
    readonly bridge: NativeBridge,
    platform: PlatformAnswer,
    private readonly o: ControllerOptions = {},
  ) {
    this.os = osOf(platform.target);
    this.version = typeof platform.version === 'string' && platform.version ? platform.version : '0.0.0';
    this.computerName = typeof platform.name === 'string' ? platform.name : '';
    this.now = o.now ?? Date.now;
    this.shown = new ShownSecrets(this.now);
    this.timers = o.timers ?? { setInterval: (f, ms) => setInterval(f, ms), clearInterval: (id) => clearInterval(id as number) };
    this.tiers = o.tiers ?? TIERS;
    this.settings = new LocalSettings(o.storage === undefined ? safeStorage(doc) : o.storage);
    this.root = this.skeleton();
    this.lock = new VidorLock(this.now, this.settings.idleSeconds(), (session) => this.vault.client?.lock(session));
    this.reporter = new LockReporter(this.lock, bridge);
    this.vault = new VaultSession({
      bridge, fetch: o.fetch, now: this.now, tiers: this.tiers,
      keepCopies: () => this.settings.keepCopies(),
      onSync: () => this.drawSync(),
      lockForSignOut: () => this.lock.lock('disconnected'),
    });
    this.pairing = new PairingRuns({
      bridge, fetch: o.fetch ?? ((u, i) => globalThis.fetch(u, i)), tier: this.tiers[0] ?? TIER,
      computerName: this.computerName || 'This computer',
      diagLog: (line) => bridge.diagLog(line),
      onChange: (view) => this.pairingChanged(view),
      onPaired: (saved) => void this.paired(saved),
      run: o.runPairing,
    });
    this.pairView = this.pairing.view;
    this.editor = this.makeEditor();
    this.settingsUi = new SettingsState(this);
    this.detail = new VaultDetail(this, errorText);
    this.agentsUi = new AgentsUi(this.agentsHost());
    this.agentsView = new AgentsView(this);
    this.updater = new Updater({
      bridge: bridge as never, secretShown: () => this.shown.shown(), timers: this.timers,
      onChange: () => { this.drawBanner(); if (this.phase === 'app') this.redrawApp(); },
      feedOrigin: (this.tiers[0] ?? TIER).feed,
    });
    this.files = filesOfController(this);
    // Where an item lives comes with its detail: "Available on" before a vault item's card, its files after.
    this.detail.cardsBefore.push((item) => (isDeviceOnly(item) ? null : this.files.availableOnView(item)));
    this.detail.cards.push((item) => (isDeviceOnly(item) ? this.files.deviceFilesView(item) : this.files.serverFilesView(item)));
  }

  get words() { return OS_WORDS[this.os]; }
  get tier(): Tier { return this.vault.tier ?? this.tiers[0] ?? TIER; }

  // ---- skeleton ----

  private skeleton(): HTMLElement {
    const doc = this.doc;
    let root = doc.getElementById('app');
    if (!root) {
      root = doc.createElement('div');
      root.id = 'app';
      doc.body.appendChild(root);
    }
    root.className = `win os-${this.os}`;
    const make = (id: string, cls: string | null, attrs: Record<string, string> = {}, hidden = true) =>
      (this.el[id] = element('div', { id, class: cls, hidden, ...attrs }));
    const wbody = element('div', { class: 'wbody' },
      make('agent-tap', 'tapbanner', { role: 'alert', 'aria-live': 'assertive' }),
      make('stage', 'stage', {}, false),
      ...['consent', 'agent-prompt', 'sheet', 'send-to-server', 'confirm'].map((id) => make(id, 'scrim')),
      make('toast', 'toast', { role: 'status' }),
      make('cover', 'cover'));
    const titlebar = this.os === 'macos' ? element('div', { id: 'titlebar' }) : null;
    replace_children(root, titlebar, wbody);
    if (titlebar) title_bar(titlebar);
    this.el.banner = element('div', { id: 'update-banner', class: 'banner', role: 'status', hidden: true });
    this.el.side = element('aside', { class: 'side', 'aria-label': 'Vidor navigation' });
    this.el.main = element('div', { class: 'mainarea' });
    this.el.list = element('section', { class: 'list', 'aria-label': 'Items' });
    this.el.detail = element('section', { class: 'detail', 'aria-label': 'Item' });
    this.el.search = element('input', {
      id: 'search', type: 'search', placeholder: 'Search your vault', 'aria-label': 'Search your vault', autocomplete: 'off', spellcheck: 'false',
      oninput: () => this.drawList(),
    });
    this.el.searchField = element('div', { class: 'field search' }, icon('search', 18), this.el.search, element('kbd', null, this.words.kbd));
    this.chrome = new AppChrome(this);
    this.el.sync = this.chrome.sync.element;
    this.el.lockslot = element('span', { class: 'lockslot' });
    this.el.right = element('span', { class: 'toolright' }, this.el.sync, this.el.lockslot);
    this.el.appbody = element('div', { class: 'appbody' }, this.el.banner, element('div', { class: 'cols' }, this.el.side, this.el.main));
    return root;
  }

  // ---- start-up ----

  async start(): Promise<void> {
    const { bridge } = this;
    // The saved pairing and the verification status are read together; the
    // agent answers arrive when they do (nothing drawn waits for them).
    const [saved, biometric] = await Promise.all([
      bridge.stateGet().then((v) => v as DeviceState | null, () => null),
      bridge.biometricStatus().then((v) => v as typeof this.biometric, () => null),
    ]);
    this.biometric = biometric ?? { available: false, kind: 'none', reason: `${this.words.verify} is not available in this build.` };
    this.offs.push(this.reporter.installLockListener((reason) => this.locked(reason)));
    this.listen(bridge.onFilesDropped((paths) => this.filesDropped(paths)));
    this.offs.push(wireLockSignals(this.lock, bridge, this.doc, (text) => this.showToast({ text, tone: null }, 4)));
    void this.agentsUi.readSetup();
    this.listen(bridge.onSshRefused((p) => {
      const e = (p ?? {}) as { code?: unknown; server?: unknown };
      this.showToast({ text: sshRefusalText(String(e.code ?? ''), String(e.server ?? 'the server')), tone: 'warn' }, 8);
    }));
    this.listen(bridge.onWindow((visible) => this.windowVisibility(visible)));
    const win = this.o.window === undefined ? this.doc.defaultView : this.o.window;
    this.doc.addEventListener('visibilitychange', () => { if (!this.doc.hidden) this.refreshOnFocus(); });
    win?.addEventListener('focus', () => this.refreshOnFocus());
    this.doc.addEventListener('keydown', (e) => this.keydown(e));
    if (this.coverRule()) this.raiseCover(true);
    this.intervals.push(this.timers.setInterval(() => this.tick(), 1000), this.timers.setInterval(() => this.quarterTick(), 15_000));
    this.listen(bridge.onAgentConnect((p) => void this.agentsUi.agentConnect(p)));
    this.listen(bridge.onAgentTap((text) => { this.agentsUi.agentTap(text); this.agentsView.tap(text); }));
    this.listen(bridge.onAgentPrompt((p) => this.agentsUi.channelPrompt(p)));
    this.listen(bridge.onAgentLocked((agent) => this.agentLocked(agent)));
    this.listen(bridge.onAgentChanged(() => void this.readAgentAccess()));
    void this.updater.start();
    this.reporter.report();
    if (saved && this.vault.open(saved)) {
      await this.openVault(true);
      void this.readAgentAccess();
      void this.pollPending();
    } else {
      this.setPhase('welcome');
    }
  }

  private listen(off: unknown): void {
    this.offs.push(() => { void Promise.resolve(off).then((f) => { if (typeof f === 'function') f(); }, () => undefined); });
  }

  /** Stops the timers and listeners (tests; the window lives as long as the page). */
  stop(): void {
    for (const id of this.intervals) this.timers.clearInterval(id);
    this.intervals.length = 0;
    this.updater.stop();
    for (const off of this.offs.splice(0)) off();
  }

  // ---- phases ----

  setPhase(phase: Phase): void {
    this.phase = phase;
    this.drawPhase();
  }

  drawPhase(): void {
    if (!this.root.dataset.phase) markFirstPaint(this.doc);
    this.root.dataset.phase = this.phase;
    const stage = this.el.stage;
    switch (this.phase) {
      case 'loading': loading_screen(stage); break;
      case 'welcome':
        welcome_screen(stage, {
          version: this.version, error: this.welcomeError, busy: this.pairView.busy, updatesHost: hostOf(this.tier.feed),
        }, { connect: () => void this.startPairing(), about: () => { this.settingsUi.tab = 'about'; this.setPhase('presettings'); } });
        break;
      case 'presettings':
        replace_children(stage, this.el.main);
        this.drawMain();
        break;
      case 'signin': signin_screen(stage, { host: hostOf((this.tiers[0] ?? TIER).console) }, { cancel: () => this.pairing.cancel() }); break;
      case 'pair':
        pair_screen(stage, {
          number: this.pairView.number, text: this.pairView.text || 'Tap this number on your Quorel Authenticator.',
          computer: this.computerName, refused: this.pairView.refused,
        }, { cancel: () => this.pairing.cancel(), retry: () => void this.startPairing() });
        break;
      case 'pair-error':
        pair_error_screen(stage, this.pairError ?? { title: 'Connecting this computer stopped.', detail: '', server: '', step: 'connecting' },
          { retry: () => void this.startPairing(), back: () => { this.pairError = null; this.setPhase('welcome'); } });
        break;
      case 'app':
        this.chooseLayout();
        this.redrawApp();
        break;
    }
    this.focusStage();
  }

  /** After a phase change, the keyboard starts on the screen's first control. */
  private focusStage(): void {
    if (this.phase === 'app') return;
    const active = this.doc.activeElement;
    if (active && active !== this.doc.body && this.el.stage.contains(active)) return;
    (this.el.stage.querySelector('button:not([disabled])') as HTMLElement | null)?.focus();
  }

  // ---- pairing ----

  async startPairing(): Promise<void> {
    this.welcomeError = null;
    this.pairError = null;
    await this.pairing.start();
  }

  private pairingChanged(view: PairingView): void {
    this.pairView = view;
    if (this.phase === 'app') return;
    if (view.phase === 'pair-error' && view.error) this.pairError = this.wordPairError(view.error);
    this.setPhase(view.phase);
  }

  private wordPairError(error: PairingError) {
    const tier = this.tiers[0] ?? TIER;
    const host = hostOf(tier.api);
    const general = errorText(error.cause ?? error);
    const w = pairErrorWording(error, host, general);
    return { ...w, server: host, tier };
  }

  private async paired(saved: DeviceState): Promise<void> {
    if (!this.vault.open(saved)) {
      this.setPhase('welcome');
      return;
    }
    await this.openVault(false);
  }

  // ---- the vault ----

  async openVault(atStart: boolean): Promise<void> {
    this.section = 'home';
    this.setPhase('app');
    const r = await this.vault.read();
    if (r.ok) { markTime(this.doc, 'qv-vault-read'); this.applyGeneratorDefaults(); }
    else if (r.error !== undefined) this.showToast({ text: errorText(r.error, 'Your vault'), tone: 'warn' }, 8);
    const failed = await this.vault.readDeviceItems();
    if (failed) this.showToast({ text: `This computer’s own items could not be opened: ${errorText(failed)}`, tone: 'warn' }, 8);
    if (this.phase === 'app') this.redrawApp();
    this.settingsUi.afterVaultRead(r.ok);
    if (atStart) await migrateLegacyGrants(this.bridge, this.settings);
  }

  private applyGeneratorDefaults(): void {
    const policy = readGeneratorPolicy(this.vault.answer.generator);
    this.generator.policy = policy;
    if (policy && this.generator.length === 0) {
      this.generator.length = policy.default_length;
      this.generator.classes = [...policy.default_classes];
      this.generator.words = policy.passphrase.default_words;
    }
  }

  async refreshVidor(quiet: boolean): Promise<void> {
    if (this.phase !== 'app' || !this.vault.client) return;
    if (quiet && this.vault.schedule.busy()) return;
    const selected = this.selected;
    const r = await this.vault.read();
    if (!r.ok) {
      if (r.error !== undefined && !quiet) this.showToast({ text: errorText(r.error, 'Your vault'), tone: 'warn' }, 8);
      return;
    }
    markTime(this.doc, 'qv-vault-read');
    this.generator.policy = readGeneratorPolicy(this.vault.answer.generator);
    this.settingsUi.afterVaultRead(true);
    // An item kept only on this computer is never in the vault's answer: only a vault item can be gone from it.
    if (selected && !this.allItems().some((i) => i.id === selected)) {
      const wasShowing = this.section === 'vidor';
      this.detail.clearShown();
      this.selected = null;
      if (wasShowing && !this.shown.what().includes('clipboard')) this.showToast({ text: 'This item was removed from your vault.', tone: null }, 6);
    }
    if (this.phase !== 'app') return;
    const kept = this.keepPlace();
    // An open form is left as it is: a redraw would drop the click or the typing under way.
    if (this.section === 'vidor' && this.editor.open) { this.drawBanner(); this.drawNav(); } else this.redrawApp();
    kept();
  }

  /** Remembers the scrolling panes' positions and the focused control; the answer puts them back after a redraw. */
  private keepPlace(): () => void {
    const panes = ['.side', '.list', '.listcol', '.detail', '.focus', '.gen', '.setbody'];
    const scrolls = panes.flatMap((sel) => [...this.root.querySelectorAll<HTMLElement>(sel)].map((el, i) => ({ sel, i, top: el.scrollTop })));
    const active = this.doc.activeElement as HTMLElement | null;
    const focus = active && active !== this.el.search && this.root.contains(active)
      ? { el: active, item: active.dataset.item ?? null, label: active.getAttribute('aria-label') ?? active.textContent ?? '' } : null;
    return () => {
      for (const s of scrolls) {
        const el = this.root.querySelectorAll<HTMLElement>(s.sel)[s.i];
        if (el && el.scrollTop !== s.top) el.scrollTop = s.top;
      }
      if (!focus || focus.el.isConnected) { focus?.el.focus(); return; }
      const again = [...this.root.querySelectorAll<HTMLElement>('button, input, [tabindex]')].find((el) =>
        focus.item ? el.dataset.item === focus.item : (el.getAttribute('aria-label') ?? el.textContent ?? '') === focus.label);
      again?.focus();
    };
  }

  private refreshOnFocus(): void {
    if (this.canRefresh() && this.vault.schedule.dueOnFocus(this.now())) void this.refreshVidor(true);
  }

  private canRefresh(): boolean {
    return this.phase === 'app' && !!this.vault.client && this.visible && !this.cover && !this.doc.hidden;
  }

  private readAgentAccess(): Promise<void> {
    return this.agentsUi.readAccess();
  }

  /** Opens a page of the web console of the connected tier (the production tier when not connected). */
  openConsolePage(path: string): void {
    const url = `${this.tier.console}${path}`;
    if (typeof this.bridge.openExportPage !== 'function') {
      this.showToast({ text: `Open ${url} in your browser.`, tone: 'warn' }, 8);
      return;
    }
    void this.bridge.openExportPage(url).catch((e) => this.showToast({ text: errorText(e), tone: 'warn' }, 6));
  }

  /** What the agents' part uses of the window. */
  private agentsHost(): AgentsHost {
    return {
      bridge: this.bridge, now: () => this.now(), client: () => this.vault.client, inApp: () => this.phase === 'app',
      tier: () => this.tier, deviceId: () => this.vault.pairing?.device_id ?? '', deviceItems: () => this.vault.deviceItems,
      windowVisible: () => this.visible, pageHidden: () => this.doc.hidden, coverUp: () => this.cover,
      sheetOpen: () => this.sheet !== null, confirmOpen: () => this.confirm !== null,
      toast: (text, tone, seconds) => this.showToast({ text, tone }, seconds), errorText,
      askOnPhone: (title, why, run) => this.askOnPhone(title, why, run),
      session: () => (this.lock.status().locked ? null : this.lock.peek()),
      opened: (answer) => this.unlocked(answer),
      confirm: (m) => {
        this.confirm = { ...m, busy: false, onConfirm: async () => { await m.onConfirm(); this.confirm = null; this.drawConfirm(); } };
        this.drawConfirm();
      },
      redraw: () => { if (this.phase === 'app' && (this.section === 'agents' || this.section === 'home')) this.drawMain(); },
      drawOverlays: () => this.agentsView.drawOverlays(),
    };
  }

  /** The home card's and the bell's "review": the first waiting request, else the agents section. */
  reviewPending(): void {
    const first = this.agentsUi.pending[0];
    if (first) void this.agentsUi.openConsent(first.id); else this.goToSection('agents');
  }

  /** Whether an item's detail offers "Let my AI agents use this…": the server shares with agents, and one is connected. */
  agentSharing(): boolean { return this.vault.client?.shareOffered === true && (this.agentsUi.grants?.length ?? 0) > 0; }

  /** "Send to a server…" of an item's detail. */
  sendToServer(item: { id: string; title?: string }): void { this.agentsView.sendToServer(item); }

  /** "Let my AI agents use this…" of an item's detail. */
  shareWithAgent(item: { id: string; title?: string; item_type?: string }): void { void this.agentsView.shareWithAgent(item); }

  // ---- sign-out ----

  signOut(): void {
    if (!this.vault.client || !this.vault.pairing || this.vault.signingOut) return;
    this.confirm = {
      title: 'Sign out of this computer?',
      text: 'Sign out and disconnect this computer? You will need to connect it again (approve on your phone). Items kept only on this device stay on this computer, sealed.',
      confirm: 'Sign out', busy: false,
      onConfirm: async () => {
        const reached = await this.vault.signOut();
        this.settingsUi.signedOut();
        this.selected = null;
        if (this.section === 'import') this.freshImport();
        this.confirm = null;
        this.drawConfirm();
        this.section = 'vidor';
        if (reached === false) this.welcomeError = 'Disconnected on this computer. Your vault could not be reached, so also remove this computer in the console.';
        this.setPhase('welcome');
        if (reached) this.showToast({ text: 'Disconnected. This computer was removed from your vault.', tone: 'ok' }, 6);
      },
    };
    this.drawConfirm();
  }

  private drawConfirm(): void {
    confirm_view(this.el.confirm, this.confirm, {
      cancel: () => this.cancelConfirm(),
      confirm: () => {
        const c = this.confirm;
        if (!c || c.busy) return;
        c.busy = true;
        this.drawConfirm();
        if (this.phase === 'app' && this.section === 'settings') this.drawMain();
        void Promise.resolve(c.onConfirm()).catch((e) => {
          if (this.confirm === c) { this.confirm = null; this.drawConfirm(); }
          this.showToast({ text: errorText(e), tone: 'warn' }, 6);
        });
      },
    });
  }

  private cancelConfirm(): void {
    if (!this.confirm || this.confirm.busy) return;
    this.confirm = null;
    this.drawConfirm();
    (this.doc.getElementById('acct-button') as HTMLElement | null)?.focus();
  }

  // ---- the editor ----

  /** Opens the form for an item, or for a new item (the type's form, else the type picker). */
  openEditor(item: Item | null, type?: string): void {
    if (this.section !== 'vidor') this.goToSection('vidor');
    // The values on screen (a code, a card, identity details) go before the form opens.
    if (item) { this.detail.clearShown(); this.editor.openEdit(item); this.redrawApp(); } else this.editor.add(type ?? null);
  }

  deleteItem(item: Item, confirmed = false): void { this.editor.deleteItem(item, confirmed); }

  /** A confirm dialog whose button runs `run` (the dialog stays busy until it ends). */
  askConfirm(model: { title: string; text: string; confirm: string }, run: () => Promise<void>): void {
    const dialog: NonNullable<Controller['confirm']> = {
      ...model, busy: false,
      onConfirm: async () => {
        try { await run(); } finally { if (this.confirm === dialog) { this.confirm = null; this.drawConfirm(); } }
      },
    };
    this.confirm = dialog;
    this.drawConfirm();
  }

  /** The vault's items and this computer's own, in the one item shape. */
  allItems(): Item[] {
    // The same list while the answers are the same: the list keeps its rows, order and search texts by item.
    const { answer, deviceItems } = this.vault;
    const kept = this.itemsKept;
    if (kept && kept.answer === answer && kept.deviceItems === deviceItems) return kept.items;
    const vaultItems = answer.items.filter((i): i is Item => !!i && typeof (i as Item).id === 'string');
    const items = [...vaultItems, ...(deviceItems as unknown[]).map(deviceOnlyForm)];
    this.itemsKept = { answer, deviceItems, items };
    return items;
  }
  private itemsKept: { answer: unknown; deviceItems: unknown; items: Item[] } | null = null;

  private makeEditor(): VaultEditor {
    return new VaultEditor({
      bridge: this.bridge,
      answer: () => this.vault.answer,
      items: () => this.allItems(),
      profile: () => this.chrome.profile(),
      client: () => this.vault.client,
      session: () => this.lock.current(),
      unlock: () => this.unlockVidor(),
      lockForStepUp: () => this.lock.lock('window'),
      askOnPhone: (title, why, run) => this.askOnPhone(title, why, run),
      toast: (text, tone, seconds) => this.showToast({ text, tone }, seconds),
      errorText: (e, subject) => errorText(e, subject),
      confirm: (model, run) => this.askConfirm(model, run),
      readEverything: () => this.readEverything(),
      attachFiles: (item, picked, keepCopy) => this.files.attachPicked(item, picked, keepCopy),
      readDeviceItems: () => this.readDeviceItemsToasting(),
      select: (id) => { if (id === null) this.detail.close(); else this.detail.select(id); },
      redraw: () => { if (this.phase === 'app') this.redrawApp(); },
      detail: () => this.el.detail,
    });
  }

  /** After a save, a move or an import: the vault, this computer's items, then the copies no longer kept. */
  async readEverything(): Promise<void> {
    const r = await this.vault.read();
    if (!r.ok && r.error !== undefined) this.showToast({ text: errorText(r.error, 'Your vault'), tone: 'warn' }, 8);
    await this.readDeviceItemsToasting();
    await this.vault.cleanCache();
  }

  async readDeviceItemsToasting(): Promise<void> {
    const failed = await this.vault.readDeviceItems();
    if (failed) this.showToast({ text: `This computer’s own items could not be opened: ${errorText(failed)}`, tone: 'warn' }, 8);
  }

  // ---- the phone and the lock ----

  /** One phone approval in the sheet; the run's result, or null when cancelled. */
  askOnPhone<T>(title: string, why: string, run: (control: { show(n: string | null, t: string): void; signal: AbortSignal }) => Promise<T>): Promise<T | null> {
    return new Promise((resolve) => {
      const attempt = () => {
        const abort = new AbortController();
        const sheet = { title, why, number: null, text: '', refused: false, error: null, abort, run: attempt } as NonNullable<Controller['sheet']>;
        this.sheet = sheet;
        this.drawSheet();
        run({
          signal: abort.signal,
          show: (n, t) => { if (this.sheet === sheet) { sheet.number = n; sheet.text = t; this.drawSheet(); } },
        }).then((result) => {
          if (this.sheet !== sheet) return;
          this.sheet = null;
          this.drawSheet();
          resolve(result);
        }, (e) => {
          if (this.sheet !== sheet || abort.signal.aborted || e instanceof Cancelled) return;
          if (isDeclined(e)) sheet.refused = true;
          else sheet.error = errorText(e);
          this.drawSheet();
        });
        sheet.cancelResolve = () => resolve(null);
      };
      attempt();
    });
  }

  cancelSheet(): void {
    const s = this.sheet;
    if (!s) return;
    s.abort.abort();
    this.sheet = null;
    this.drawSheet();
    s.cancelResolve?.();
  }

  private drawSheet(): void {
    if (this.chrome.sheetInCard()) {
      sheet_view(this.el.sheet, null, { cancel: () => undefined, retry: () => undefined });
      this.chrome.drawUnlock();
      return;
    }
    sheet_view(this.el.sheet, this.sheet, { cancel: () => this.cancelSheet(), retry: () => this.sheet?.run() });
  }

  blockedText(): string | null {
    const v = blockingVersion(this.updater, this.settingsUi.required);
    return v ? `Update to ${v} to keep using Quorel Vidor — Settings → Updates. Your vault does not unlock until you do.` : null;
  }

  async unlockVidor(reason: 'unlock' | 'copy' = 'unlock'): Promise<boolean> {
    const client = this.vault.client;
    if (!client) return false;
    if (this.blockedText()) {
      this.showToast({ text: 'This version is no longer supported — update it in Settings → Updates.', tone: 'warn' }, 6);
      return false;
    }
    if (!this.lock.status().locked) return true;
    const period = readUnlockPeriod(this.vault.answer.unlock_period);
    const minutes = windowMinutes(this.vault.answer.window_seconds as number | undefined);
    const answer = await this.askOnPhone('Unlock your passwords on this computer', unlockWhy(reason, period, minutes),
      (control) => unlockWithPhone(client, control));
    if (answer === null) return false;
    return this.unlocked(answer);
  }

  /** Opens the unlocked period that the phone approved, and tells the native side. */
  private unlocked(answer: unknown): boolean {
    try {
      this.lock.open(answer as never);
    } catch (e) {
      this.showToast({ text: errorText(e), tone: 'warn' }, 6);
      return false;
    }
    const p = readUnlockPeriod((answer as { unlock_period?: unknown }).unlock_period);
    if (p) this.vault.answer = { ...this.vault.answer, unlock_period: p };
    this.reporter.report();
    this.lastLocked = false;
    this.redrawApp();
    void this.settingsUi.readSsh();
    void this.detail.fetchCode();
    if (this.vault.schedule.dueOnFocus(this.now())) void this.refreshVidor(true);
    return true;
  }

  private locked(reason: LockReason): void {
    this.detail.locked_();
    if (reason !== 'disconnected') {
      const text = (LOCK_TOASTS[reason] ?? LOCK_TOASTS.manual)(this.lock.idleSeconds);
      this.showToast({ text, tone: null }, 5);
    }
    this.lastLocked = true;
    if (this.phase === 'app') this.redrawApp();
  }

  // ---- toasts ----

  showToast(model: { text: string; tone: ToastTone }, seconds: number | null = 4): void {
    this.toast = { kind: 'info', text: model.text, tone: model.tone, until: seconds === null ? null : this.now() + seconds * 1000 };
    toast_view(this.el.toast, this.toast);
  }

  showClipboardToast(word: string): void {
    this.shown.holdFor('clipboard', 30);
    const countdown = new Countdown(30, this.now);
    this.toast = { kind: 'clipboard', what: word, left: countdown.left(), fraction: 1, countdown, until: null };
    toast_view(this.el.toast, this.toast);
  }

  private tickToast(): void {
    const t = this.toast;
    if (!t) return;
    if (t.kind === 'clipboard' && t.countdown) {
      if (t.countdown.over()) {
        this.toast = { kind: 'cleared', until: this.now() + 3000 };
        toast_view(this.el.toast, this.toast);
        return;
      }
      t.fraction = t.countdown.fraction();
      t.left = t.countdown.left();
      toast_view(this.el.toast, t);
      return;
    }
    if (t.until !== null && this.now() >= t.until) {
      this.toast = null;
      toast_view(this.el.toast, null);
    }
  }

  // ---- timers and events ----

  tick(): void {
    this.ticks += 1;
    const status = this.lock.status();
    if (status.locked !== this.lastLocked) {
      this.lastLocked = status.locked;
      this.reporter.report();
      if (!status.locked) void this.settingsUi.readSsh();
      if (this.phase === 'app') this.redrawApp();
    } else if (!status.locked) {
      if (this.ticks % 10 === 0) this.reporter.report();
      const left = this.root.querySelector('[data-lockin]');
      if (left) left.textContent = status.seconds_left === null ? '' : remainingText(status.seconds_left);
      if (this.phase === 'app') this.chrome.drawTop();
    }
    this.tickToast();
    this.settingsUi.tick();
    if (this.phase === 'app' && this.section === 'vidor' && !this.editor.open) this.detail.tick();
    this.agentsUi.tick();
    if (this.canRefresh() && this.vault.schedule.dueOnTick(this.now())) void this.refreshVidor(true);
  }

  quarterTick(): void {
    this.quarterTicks += 1;
    if (this.visible ? this.cover : this.quarterTicks % 2 !== 0) return;
    void this.pollPending();
  }

  private pollPending(): Promise<void> {
    return this.agentsUi.pollPending();
  }

  private windowVisibility(visible: boolean): void {
    this.visible = visible;
    if (!visible) {
      this.shown.release('code');
      if (this.coverRule()) this.raiseCover(false);
      return;
    }
    if (this.coverRule() && this.cover) void this.verifyCover();
    else {
      void this.detail.fetchCode();
      this.refreshOnFocus();
    }
  }

  private coverRule(): boolean {
    return this.settings.requireBiometric() && this.biometric?.available === true;
  }

  private raiseCover(ask: boolean): void {
    this.cover = true;
    const verify = this.words.verify;
    const c = this.el.cover;
    c.hidden = false;
    replace_children(c, element('div', { class: 'lockpane' },
      logo(LOGO_SIZES.lock, 'Quorel Vidor'),
      element('h1', { class: 't-title' }, `Open Quorel Vidor with ${verify}`),
      element('p', { class: 'muted' }, `You asked for this window to open only after ${verify}. Your vault itself still unlocks with your phone.`),
      button(`Use ${verify}`, 'primary lg', () => void this.verifyCover(), { icon: 'fingerprint' })));
    if (ask) void this.verifyCover();
  }

  private async verifyCover(): Promise<void> {
    let ok = false;
    try { ok = (await this.bridge.biometricVerify('open Quorel Vidor')) === true; } catch { ok = false; }
    if (!ok) return;
    this.cover = false;
    this.el.cover.hidden = true;
    replace_children(this.el.cover);
    void this.detail.fetchCode();
    this.refreshOnFocus();
  }

  private filesDropped(paths: unknown): void {
    if (this.phase !== 'app' || !Array.isArray(paths) || paths.length === 0) return;
    if (this.section === 'vidor' && this.editor.filesDropped(paths)) return;
    if (this.section === 'vidor' && this.files.dropped(this.selectedItem(), paths)) return;
    this.showToast({ text: 'Open an item kept on this computer, or add a new one, to drop files on it.', tone: null }, 6);
  }

  private agentLocked(agent: string): void {
    this.showToast({ text: `Unlock Quorel Vidor on this computer — ${agent || 'an agent'} is waiting.`, tone: 'warn' }, 8);
    if (this.phase === 'app' && this.lock.status().locked && !this.sheet) void this.unlockVidor();
  }

  keydown(e: KeyboardEvent): void {
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && (key === 'f' || (key === 'k' && this.chrome.v2)) && this.phase === 'app') {
      e.preventDefault();
      if (this.section !== 'vidor') this.goToSection('vidor');
      const search = this.el.search as HTMLInputElement;
      search.focus();
      search.select();
      return;
    }
    if (e.key !== 'Escape') return;
    if (this.confirm) { if (!this.confirm.busy) this.cancelConfirm(); return; }
    if (!this.sheet && this.agentsUi.prompt) { void this.agentsUi.answerPrompt(false); return; }
    if (!this.sheet && this.agentsUi.consent) { this.agentsUi.closeConsent(); return; }
    if (this.sheet) { this.cancelSheet(); return; }
    if (this.phase === 'app' && this.section === 'vidor' && !this.cover && this.editor.picker) {
      this.editor.cancel();
      return;
    }
    if (this.phase === 'app' && this.section === 'vidor' && !this.cover && !this.editor.form && this.selected) this.detail.close();
  }

  // ---- the app phase ----

  goToSection(section: Section): void {
    if (this.section === 'generator' && section !== 'generator') this.clearGenerated();
    this.editor.close();
    if (this.section === 'import' || section === 'import') this.freshImport();
    this.section = section;
    if (section === 'generator' && this.generator.value === '') this.generate();
    if (section === 'profile') void this.settingsUi.readProfile();
    this.redrawApp();
    if (section === 'agents') void this.agentsUi.readSetup(['connection', 'configs']);
  }

  private chooseLayout(): void {
    this.chrome.chooseLayout();
  }

  redrawApp(): void {
    if (this.phase !== 'app') return;
    this.chooseLayout();
    this.drawBanner();
    this.drawNav();
    this.drawMain();
    if (this.chrome.v2) { this.chrome.drawTop(); this.drawSheet(); }
  }

  private drawBanner(): void {
    this.settingsUi.drawBanner(this.el.banner);
  }

  drawNav(): void {
    this.chrome.drawNav();
  }

  drawMain(): void {
    const main = this.el.main;
    if (this.phase === 'presettings') {
      this.settingsUi.draw(['updates', 'about'], button('Back', 'outline sm', () => this.setPhase('welcome'), { icon: 'chevronLeft' }));
      return;
    }
    if (this.phase !== 'app') return;
    replace_children(this.el.lockslot, this.chrome.lockPill());
    switch (this.section) {
      case 'home':
        this.chrome.drawHome(main, this.el.right);
        break;
      case 'vidor': {
        const now = this.listNow();
        const toolbar = this.chrome.v2 ? this.chrome.vaultHeader(this.v2Title = now.model.title)
          : element('div', { class: 'toolbar' }, this.el.searchField, element('span', { class: 'grow' }), this.editor.addButton(), this.el.right);
        if (this.editor.open) {
          replace_children(main, toolbar, this.editor.focusPane(this.el.detail));
          this.editor.refreshChoices();
          this.editor.draw(this.el.detail);
          break;
        }
        const mode = this.detailMode();
        const split = main.children[1] as HTMLElement | undefined;
        // The same layout keeps its panes: moving the list out and back would style every row again.
        if (main.children.length === 2 && split?.classList.contains('split') && split.dataset.mode === mode && split.contains(this.el.list)) {
          main.replaceChild(toolbar, main.firstChild!);
        } else {
          replace_children(main, toolbar, mode === 'detail'
            ? element('div', { class: 'split', 'data-mode': 'detail' }, this.el.list, element('div', { class: 'detailpane' },
              element('div', { class: 'backbar' }, button('All items', 'ghost sm', () => this.detail.close(), { icon: 'chevronLeft', title: 'Back to the full list (Esc)' })),
              this.el.detail))
            : element('div', { class: 'split full', 'data-mode': 'list' }, element('div', { class: 'listcol' }, this.el.list)));
        }
        this.drawList(now);
        this.drawDetail();
        break;
      }
      case 'generator':
        generator_screen(main, this.generator, this.generatorActions(), this.el.right);
        break;
      case 'settings':
        this.settingsUi.draw(['account', 'security', 'history', 'updates', 'about'], this.el.right);
        break;
      case 'profile':
        this.settingsUi.drawProfile(this.el.right);
        break;
      case 'import':
        // Another profile chosen in the nav: the import goes there, starting again.
        if (this.importFlow.state.place.profile !== importTarget(this.chrome.profile(), '').profile) this.freshImport();
        import_wizard(main, this.importFlow.state, this.importFlow.actions(), this.el.right);
        break;
      case 'agents':
        this.agentsView.drawSection(main, this.el.right);
        break;
      default:
        replace_children(main, element('div', { class: 'toolbar' }, element('span', { class: 'grow' }), this.el.right),
          element('div', { class: 'gen' }, element('p', { class: 'foot narrow' }, 'This part of Quorel Vidor is not in this build yet.')));
    }
    this.drawSync();
  }

  /** A fresh import, into the profile being looked at; the file read before is forgotten. */
  private freshImport(): void {
    const items = this.allItems();
    const profile = this.chrome.profile(items);
    this.importFlow.reset(this.vault.answer, importTarget(profile, profileName(profile, items)));
  }

  private listInput() {
    const answer = this.vault.answer as Record<string, unknown>;
    const types = (answer.types ?? null) as Types;
    const items = this.allItems();
    const profile = this.chrome.profile(items);
    return { answer, types, items, profile };
  }

  /** The list model for the vault section as it stands. */
  private listNow() {
    const { answer, types, items, profile } = this.listInput();
    const model = listModel({
      items, profile, scope: this.listScope, search: (this.el.search as HTMLInputElement).value ?? '',
      health: answer.health, types, canAdd: (t) => addableType(t, types),
    });
    return { answer, types, items, profile, model };
  }

  drawList(now = this.listNow()): void {
    const { answer, types, items, profile, model } = now;
    // The v2 header names the list; a search typed there changes its title.
    if (this.chrome.v2 && model.title !== this.v2Title) {
      this.v2Title = model.title;
      this.chrome.vaultHeader(model.title);
    }
    vidor_list(this.el.list, {
      heading: !this.chrome.v2,
      model, selected: this.selected, types, health: answer.health, locked: this.lock.status().locked,
      checkNote: healthCheckNote(answer.health, (iso) => new Date(iso).toLocaleDateString()), healthItems: itemsOfProfile(items, profile), rows: this.listRows,
    }, {
      add: (type) => this.openEditor(null, type ?? undefined),
      select: (id) => { this.editor.close(); this.detail.select(id); },
      fix: () => this.chrome.setScope({ kind: 'attention' }),
      showAll: () => this.chrome.setScope({ kind: 'category', type: 'all' }),
    });
    markTime(this.doc, 'qv-list-drawn');
  }

  /** The vault section's layout: the detail beside the list while an item is open. */
  private detailMode(): 'focus' | 'detail' | 'list' {
    return this.editor.open ? 'focus' : this.detail.item() ? 'detail' : 'list';
  }

  drawDetail(): void {
    if (this.phase !== 'app' || this.section !== 'vidor') return;
    const drawn = this.el.main.querySelector('.split, .focus') as HTMLElement | null;
    if (drawn?.dataset.mode !== this.detailMode()) { this.drawMain(); return; }
    if (this.editor.open) return;
    if (!this.detail.draw(this.el.detail)) replace_children(this.el.detail);
  }

  /** The selected item, from the vault answer or this computer's items. */
  selectedItem(): Item | null {
    return this.selected ? this.allItems().find((i) => i.id === this.selected) ?? null : null;
  }

  private drawSync(): void {
    this.chrome.updateSync();
  }

  // ---- generator ----

  private generate(): void {
    const g = this.generator;
    const policy: GeneratorPolicy | null = g.policy;
    if (!policy) return;
    g.copied = false;
    g.error = null;
    try {
      g.value = g.mode === 'password' ? generatePassword(policy, g.length, g.classes) : generatePassphrase(policy, g.words);
      if (g.hidden) this.shown.release('generated'); else this.shown.hold('generated');
    } catch (e) {
      g.value = '';
      g.error = e instanceof Error && e.message ? e.message : NO_KIND;
      this.shown.release('generated');
    }
    g.strength = passwordStrength(policy, g.mode === 'password'
      ? { mode: 'password', length: g.length, kinds: g.classes } : { mode: 'passphrase', words: g.words });
  }

  private clearGenerated(): void {
    this.generator.value = '';
    this.generator.copied = false;
    this.shown.release('generated');
  }

  private generatorActions() {
    const g = this.generator;
    const redraw = () => this.drawMain();
    const moved = (final: boolean) => {
      this.generate();
      if (final) redraw(); else update_generator_in_place(this.el.main, g);
    };
    return {
      mode: (m: 'password' | 'passphrase') => { g.mode = m; this.generate(); redraw(); },
      length: (n: number, final: boolean) => { g.length = n; moved(final); },
      words: (n: number, final: boolean) => { g.words = n; moved(final); },
      toggleClass: (k: string, on: boolean) => {
        g.classes = on ? [...new Set([...g.classes, k])] : g.classes.filter((c) => c !== k);
        this.generate();
        redraw();
      },
      hide: () => {
        g.hidden = !g.hidden;
        if (g.hidden || g.copied) this.shown.release('generated'); else if (g.value) this.shown.hold('generated');
        redraw();
      },
      another: () => { this.generate(); redraw(); },
      copy: () => {
        if (!g.value) return;
        void this.bridge.clipboardCopySecret(g.value, 30).then(() => {
          g.copied = true;
          this.shown.release('generated');
          this.showClipboardToast(g.mode === 'password' ? 'password' : 'passphrase');
          redraw();
        }, (e) => this.showToast({ text: errorText(e), tone: 'warn' }, 6));
      },
    };
  }
}

/** Marks the first screen drawn (`qv-first-screen`) and the frame that shows it (`qv-first-paint`), for the window benchmark. */
function markFirstPaint(doc: Document): void {
  const win = doc.defaultView;
  if (!win?.requestAnimationFrame || typeof win.performance?.mark !== 'function') return;
  win.performance.mark('qv-first-screen');
  win.requestAnimationFrame(() => win.requestAnimationFrame(() => win.performance.mark('qv-first-paint')));
}

/** A performance mark for the window benchmarks (`qv-vault-read`, `qv-list-drawn`). */
function markTime(doc: Document, name: string): void {
  const perf = doc.defaultView?.performance;
  if (typeof perf?.mark !== 'function') return;
  // One entry of each name is kept: observers see every mark, the buffer does not grow.
  perf.clearMarks?.(name);
  perf.mark(name);
}

function safeStorage(doc: Document): StorageLike | null {
  try { return doc.defaultView?.localStorage ?? null; } catch { return null; }
}

/** Runs the front end in the window. */
export async function app_controller(doc: Document, bridge: NativeBridge, platform: PlatformAnswer, options: ControllerOptions = {}): Promise<Controller> {
  const c = new Controller(doc, bridge, platform, options);
  await c.start();
  return c;
}
