// The settings section's state and what its controls do, the profile
// section's pane, the share-history runs and listing, and the update
// banner's refusal line. The controller owns one of these and calls it from
// its redraws, its timers, the vault reads and the sign-out.
import { readAgentTools } from '../logic/agents';
import {
  changeAgentKeyWindow, changeUnlockPeriod, endAgentKeyWindows, readAgentKeyWindow, readUnlockPeriod, windowMinutes,
  type LockChangeDeps, type LockSettingsAnswer,
} from '../logic/lock';
import type { VaultAnswer } from '../logic/sync';
import { approvalText, ServerError } from '../logic/server';
import { readAccessRequests, readTerminalStatus, type TerminalStatus } from '../logic/server-access';
import {
  HISTORY_LIST_PAGE_SIZE, ShareHistorySchedule, runShareHistorySync, shareHistoryPersonKey, shareHistoryRow, type HistoryLine,
} from '../logic/share-history';
import { SECRET_ON_SCREEN_TEXT, bannerOf, blockingVersion, installFromView, settingsCheck } from '../logic/update-manifest';
import { tierLabel } from '../logic/tier';
import { readProfile, profile_screen, type ProfilePane } from '../screens/profile';
import type { HistoryPane } from '../screens/share-history';
import {
  settings_screen, update_banner, type AccessForm, type SettingsActions, type SettingsModel, type SettingsTab, type SshPane, type UpdatePane,
} from '../screens/settings';
import type { Child } from '../ui/kit';
import { errorText, hostOf, type Controller } from './controller';

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);

/** How long the banner keeps a refusal on screen. */
const REFUSAL_MS = 8000;
const OFF_STATUS: TerminalStatus = { on: false, line: null, servers: [], managed: [] };
const HISTORY_UNREAD = 'This computer’s share history could not be read.';

/** A native command fails with its own text; every other failure is worded as everywhere else. */

/** The SSH answers that mean the feature is not offered to this person: no card at all. */
function sshNotOffered(error: unknown, text: string): boolean {
  return /not turned on|not_enabled/.test(text) || (error instanceof ServerError && error.code === 'not_enabled');
}

export class SettingsState {
  tab: SettingsTab = 'account';
  message: string | null = null;
  periodMessage: string | null = null;
  agentKeyMessage: string | null = null;
  updatePane: UpdatePane = { phase: 'idle' };
  /** The version the last check in Settings found required. */
  required: string | null = null;
  history: HistoryPane | null;
  ssh: SshPane | null = null;
  profile: ProfilePane = { phase: 'loading' };
  accessForm: AccessForm = { server: '', login: '', hours: 168, reason: '' };
  readonly historySchedule = new ShareHistorySchedule();
  /** The owner whose rows the tab lists, once a run has brought them. */
  private historyOwner: string | null = null;
  private vaultRead = false;
  private historyGen = 0;
  private profileGen = 0;
  private refusal: { text: string; until: number } | null = null;

  constructor(private readonly c: Controller) {
    this.history = typeof c.bridge.shareHistoryList === 'function' ? { phase: 'loading' } : null;
  }

  private get bridge() { return this.c.bridge; }
  private redraw(): void { this.c.drawMain(); }
  private showing(tab: SettingsTab): boolean {
    return this.tab === tab && (this.c.phase === 'app' ? this.c.section === 'settings' : this.c.phase === 'presettings');
  }

  // ---- drawing

  model(tabs: SettingsTab[]): SettingsModel {
    const c = this.c;
    const answer = c.vault.answer as Json;
    const tier = c.tier;
    const b = c.biometric;
    return {
      tab: this.tab, tabs,
      systemName: c.words.system, verifyWord: c.words.verify, clipboardNote: c.words.clipboard, serverAccess: c.words.serverAccess,
      version: c.version, feedHost: hostOf(tier.feed), tierLabel: tier.label,
      connection: { label: tierLabel(c.vault.pairing?.api_origin, c.tiers), host: hostOf(tier.console) },
      computer: c.vault.pairing?.name || c.computerName || 'This computer',
      keyStorage: c.vault.pairing?.key_storage ?? '',
      idleSeconds: c.lock.idleSeconds,
      windowMinutes: windowMinutes(answer.window_seconds as number | undefined),
      unlockPeriod: readUnlockPeriod(answer.unlock_period),
      periodMessage: this.periodMessage,
      agentKey: readAgentKeyWindow(answer.agent_key_window),
      agentKeyMessage: this.agentKeyMessage,
      biometric: { available: b.available === true, required: c.settings.requireBiometric(), reason: b.reason ?? null },
      pane: this.updatePane,
      unsupported: blockingVersion(c.updater, this.required),
      updateDot: bannerOf(c.updater.state) !== null || blockingVersion(c.updater, this.required) !== null,
      disconnecting: c.vault.signingOut || c.confirm?.busy === true,
      message: this.message,
      agentTools: typeof this.bridge.agentToolsSet === 'function' ? c.agentsUi.tools : null,
      history: this.history,
      ssh: typeof this.bridge.sshTerminalSet === 'function' && typeof this.bridge.sshHostTrust === 'function' ? this.ssh : null,
      accessForm: this.accessForm,
    };
  }

  draw(tabs: SettingsTab[], right: Child): void {
    if (!tabs.includes(this.tab)) this.tab = tabs[0];
    settings_screen(this.c.el.main, this.model(tabs), this.actions(), right);
  }

  drawProfile(right: Child): void {
    profile_screen(this.c.el.main, this.profile, this.c.vault.pairing?.name || this.c.computerName,
      { web: (path) => this.c.openConsolePage(path), retry: () => void this.readProfile() }, right);
  }

  drawBanner(host: HTMLElement): void {
    const refusal = this.refusal && this.c.now() < this.refusal.until ? this.refusal.text : null;
    update_banner(host, bannerOf(this.c.updater.state), refusal, {
      restart: () => void this.restart(),
      later: () => { this.refusal = null; this.c.updater.later(); },
    });
  }

  /** The one-second tick: a refusal line ends after its 8 s. */
  tick(): void {
    if (this.refusal && this.c.now() >= this.refusal.until) {
      this.refusal = null;
      this.drawBanner(this.c.el.banner);
    }
  }

  private refuse(text: string): void {
    this.refusal = { text, until: this.c.now() + REFUSAL_MS };
    this.drawBanner(this.c.el.banner);
  }

  // The banner installs exactly the version it shows; when the app holds
  // another by now, the refusal says so and a new check brings the banner
  // up to date.
  private async restart(): Promise<void> {
    try {
      const r = await this.c.updater.restart();
      if (!r.restarted && r.reason === 'secret_shown') this.refuse(SECRET_ON_SCREEN_TEXT);
    } catch (e) {
      this.refuse(`Not installed: ${errorText(e)}`);
      void this.c.updater.check();
    }
  }

  // ---- the controls

  private lockDeps(): LockChangeDeps | null {
    const client = this.c.vault.client;
    if (!client) return null;
    return {
      client, lock: this.c.lock,
      unlock: () => this.c.unlockVidor(),
      wordError: (e) => errorText(e),
    };
  }

  /** Unlocks first when locked; false when the person did not. */
  private async unlocked(): Promise<boolean> {
    if (this.c.lock.peek() !== null) return true;
    const ok = await this.c.unlockVidor();
    return ok && this.c.lock.peek() !== null;
  }

  private async changeLockSetting(run: (deps: LockChangeDeps) => Promise<{ vault: unknown; message: string } | null>,
    say: (text: string) => void): Promise<void> {
    const deps = this.lockDeps();
    if (!deps) return;
    if (!(await this.unlocked())) { this.redraw(); return; }
    const r = await run(deps);
    if (r) {
      this.c.vault.answer = r.vault as VaultAnswer;
      say(r.message);
    }
    this.redraw();
  }

  actions(): SettingsActions {
    const c = this.c;
    const vault = () => c.vault.answer as VaultAnswer & LockSettingsAnswer;
    return {
      tab: (t) => this.chooseTab(t),
      idle: (seconds) => {
        c.lock.setIdleSeconds(seconds);
        c.settings.setIdleSeconds(seconds);
        this.redraw();
      },
      unlockPeriod: (key) => void this.changeLockSetting((d) => changeUnlockPeriod(vault(), key, d), (t) => { this.periodMessage = t; }),
      agentKeyWindow: (key) => void this.changeLockSetting(async (d) => {
        if (!readAgentKeyWindow(c.vault.answer.agent_key_window)) return null;
        return changeAgentKeyWindow(vault(), key, d);
      }, (t) => { this.agentKeyMessage = t; }),
      agentKeyEnd: (id) => void this.changeLockSetting(async (d) => {
        if (!readAgentKeyWindow(c.vault.answer.agent_key_window)) return null;
        return endAgentKeyWindows(vault(), id, d);
      }, (t) => { this.agentKeyMessage = t; }),
      biometric: (on) => void this.setBiometric(on),
      lock: () => c.lock.lock('manual'),
      disconnect: () => c.signOut(),
      check: () => void this.checkForUpdates(),
      install: (view) => void installFromView(view, this.bridge as never, () => c.shown.shown()).then((r) => {
        if (r.outcome === 'refused') { this.message = r.message; this.redraw(); }
      }, (e) => { this.message = errorText(e); this.redraw(); }),
      download: (url) => void this.bridge.openDownload(url).catch((e) => c.showToast({ text: errorText(e), tone: 'warn' }, 6)),
      agentTools: (on) => void this.setAgentTools(on),
      copy: (text, what) => void this.copy(text, what),
      historyMore: () => void this.loadHistory(false),
      sshTerminal: (on) => void this.sshTerminal(on),
      sshTrust: (itemId, action, mode, pasted) => void this.sshTrust(itemId, action, mode, pasted === true),
      sshRequest: (form) => void this.sshRequest(form),
      sshDecide: (id, decision, hours) => void this.sshDecide(id, decision, hours),
    };
  }

  chooseTab(t: SettingsTab): void {
    this.tab = t;
    this.message = null;
    this.redraw();
    if (t === 'history') void this.loadHistory(true);
    if (t === 'security') void this.readSsh();
  }

  private async setBiometric(on: boolean): Promise<void> {
    const word = this.c.words.verify;
    if (on) {
      let ok = false;
      try { ok = (await this.bridge.biometricVerify(`turn on ${word} for Quorel Vidor`)) === true; } catch { ok = false; }
      if (!ok) {
        this.message = `${word} was not confirmed, so it stays off.`;
        this.redraw();
        return;
      }
    }
    this.c.settings.setRequireBiometric(on);
    this.message = null;
    this.redraw();
  }

  private async setAgentTools(on: boolean): Promise<void> {
    try {
      this.c.agentsUi.tools = readAgentTools(await this.bridge.agentToolsSet(on));
      this.message = on ? 'Agent tools are on. Paste a command below where you need it.'
        : 'Agent tools are off, and this computer’s agent sign-in is forgotten.';
    } catch (e) {
      this.message = errorText(e);
    }
    this.redraw();
  }

  private async copy(text: string, what: string): Promise<void> {
    const clipboard = this.c.doc.defaultView?.navigator?.clipboard;
    try {
      if (!clipboard) throw new Error('This window cannot copy here. Select the text and copy it yourself.');
      await clipboard.writeText(text);
      this.c.showToast({ text: `Copied the ${what}.`, tone: 'ok' });
    } catch (e) {
      this.c.showToast({ text: errorText(e), tone: 'warn' }, 6);
    }
  }

  async checkForUpdates(): Promise<void> {
    this.updatePane = { phase: 'checking' };
    this.redraw();
    const r = await settingsCheck(this.bridge as never, this.c.tier.feed);
    if (r.phase === 'done') {
      this.required = r.required;
      this.updatePane = { phase: 'view', view: r.view, ...(r.pub_date ? { pub_date: r.pub_date } : {}) };
    } else this.updatePane = { phase: r.phase };
    this.redraw();
  }

  // ---- SSH

  /** Reads the SSH card's status: the servers while unlocked, the switch alone while locked. */
  async readSsh(message: string | null = null): Promise<void> {
    const session = this.c.lock.peek();
    const client = this.c.vault.client;
    const requests = session && client
      ? client.sshAccessRequests(session).then(readAccessRequests, () => null) : Promise.resolve(null);
    try {
      const answer = session ? await this.bridge.sshServers(session) : await this.bridge.sshTerminalStatus();
      const status = readTerminalStatus(answer);
      if (!status) throw new Error('The app’s ssh setup answered in a shape this window does not read.');
      this.ssh = { status, message, switching: false, requests: await requests, paste: this.ssh?.paste ?? null };
    } catch (e) {
      const text = errorText(e);
      if (sshNotOffered(e, text)) this.ssh = null;
      else this.ssh = { status: this.ssh?.status ?? OFF_STATUS, message: message ?? text, switching: false, requests: await requests, paste: this.ssh?.paste ?? null };
    }
    if (this.showing('security')) this.redraw();
  }

  private sshMessage(text: string): void {
    if (this.ssh) this.ssh = { ...this.ssh, message: text };
    this.redraw();
  }

  private async sshTerminal(on: boolean): Promise<void> {
    const session = this.c.lock.peek();
    if (!session || !this.ssh) { this.sshMessage('Unlock your vault first.'); return; }
    this.ssh = { ...this.ssh, switching: true };
    this.redraw();
    let message: string;
    try {
      const status = readTerminalStatus(await this.bridge.sshTerminalSet(on, session));
      if (status && this.ssh) this.ssh = { ...this.ssh, status };
      message = on ? 'Done. Open a new terminal tab and ssh to any server listed here — nothing else to set up.'
        : 'Off. Your ~/.ssh/config is as it was before.';
    } catch (e) {
      message = errorText(e);
    }
    await this.readSsh(message);
  }

  private async sshTrust(itemId: string, action: 'install' | 'remove', mode: 'sshd' | 'user', pasted: boolean): Promise<void> {
    const session = this.c.lock.peek();
    if (!session) { this.sshMessage('Unlock your vault first.'); return; }
    this.sshMessage('Asking your phone…');
    let message: string;
    try {
      const r = await this.bridge.sshHostTrust(itemId, action, session, mode, pasted ? true : null) as unknown;
      const answer = isObject(r) ? r : {};
      message = typeof answer.note === 'string' && answer.note ? answer.note : 'Done.';
      const line = answer.outcome === 'failed' && mode === 'user' && typeof answer.user_line === 'string' ? answer.user_line : null;
      if (this.ssh) this.ssh = { ...this.ssh, paste: line ? { itemId, line } : null };
    } catch (e) {
      message = errorText(e);
    }
    await this.readSsh(message);
  }

  private async sshRequest(form: AccessForm): Promise<void> {
    const session = this.c.lock.peek();
    const client = this.c.vault.client;
    if (!session || !client) { this.sshMessage('Unlock your vault first.'); return; }
    const server = form.server.trim();
    if (!server) { this.sshMessage('Name the server: its address, like build.example.com.'); return; }
    let message: string;
    try {
      const r = await client.sshAccessRequest(session, { server, login: form.login.trim(), period_hours: form.hours, reason: form.reason.trim() });
      const told = isObject(r) && typeof r.managers_told === 'number' ? r.managers_told : 0;
      message = `Asked. ${told} ${told === 1 ? 'manager was told' : 'managers were told'}; you will see here when one approves, and then ssh just works.`;
      this.accessForm = { server: '', login: '', hours: 168, reason: '' };
    } catch (e) {
      message = errorText(e);
    }
    await this.readSsh(message);
  }

  private async sshDecide(id: string, decision: 'approve' | 'deny' | 'end', hours?: number): Promise<void> {
    const session = this.c.lock.peek();
    const client = this.c.vault.client;
    if (!session || !client) { this.sshMessage('Unlock your vault first.'); return; }
    let message: string;
    try {
      let r = await client.sshAccessDecide(session, id, decision, hours ?? null) as unknown;
      if (isObject(r) && r.approval_required === true) {
        const words = Array.isArray(r.words) ? r.words.filter((w): w is string => typeof w === 'string') : [];
        const tap = approvalText(r);
        this.sshMessage(`${tap.number ? `${tap.number} — ` : ''}${tap.text}${words.length ? ` (${words.join(' ')})` : ''}`);
        r = await client.sshAccessDecide(session, id, decision, hours ?? null, r.approval_id);
      }
      message = decision === 'approve' ? 'Approved. They can ssh to it now.'
        : decision === 'deny' ? 'Not approved. They were told.' : 'Ended. No new certificate will be issued.';
    } catch (e) {
      message = errorText(e);
    }
    await this.readSsh(message);
  }

  // ---- share history

  /** After every vault read (and the opening one): start a run when one is due. */
  afterVaultRead(ok: boolean): void {
    if (ok) this.vaultRead = true;
    void this.runHistory();
  }

  private async runHistory(): Promise<void> {
    const c = this.c;
    const client = c.vault.client;
    const b = this.bridge;
    if (!client || typeof b.shareHistoryState !== 'function' || typeof b.shareHistoryApply !== 'function' || typeof b.shareHistoryList !== 'function') return;
    const person = shareHistoryPersonKey((c.vault.answer as Json).person);
    if (!person || !this.historySchedule.due(c.now())) return;
    this.historySchedule.begin();
    const r = await runShareHistorySync(b as never, client, person);
    if (client !== c.vault.client) return;
    this.historySchedule.end(c.now(), r.status);
    if (r.status === 'done' || r.status === 'capped') {
      try {
        const state = await b.shareHistoryState() as Json;
        this.historyOwner = typeof state.owner_user_id === 'string' && state.owner_user_id ? state.owner_user_id : this.historyOwner;
      } catch { /* the owner stays as it was */ }
    }
    if (this.showing('history')) await this.loadHistory(true);
  }

  private async listOwner(): Promise<string | null> {
    if (this.historyOwner) return this.historyOwner;
    if (this.vaultRead) return null;
    const state = await this.bridge.shareHistoryState() as Json;
    return typeof state?.owner_user_id === 'string' && state.owner_user_id ? state.owner_user_id : null;
  }

  private titles(): Map<string, string> | null {
    const items = [...this.c.vault.answer.items, ...this.c.vault.deviceItems] as Json[];
    if (!this.vaultRead && items.length === 0) return null;
    const map = new Map<string, string>();
    for (const i of items) if (isObject(i) && typeof i.id === 'string' && typeof i.title === 'string') map.set(i.id, i.title);
    return map;
  }

  /** Reads a page of 100 rows: from the top, or the next page after those shown. */
  async loadHistory(fromTop: boolean): Promise<void> {
    if (!this.history) return;
    const gen = ++this.historyGen;
    const before = this.history.phase === 'ready' && !fromTop ? this.history : null;
    if (before) this.history = { ...before, loadingMore: true };
    else this.history = { phase: 'loading' };
    this.redraw();
    let next: HistoryPane;
    try {
      const owner = await this.listOwner();
      if (!owner) next = { phase: 'ready', lines: [], total: 0, more: false, loadingMore: false };
      else {
        const answer = await this.bridge.shareHistoryList(owner, { offset: before?.lines.length ?? 0, limit: HISTORY_LIST_PAGE_SIZE }) as unknown;
        if (!isObject(answer) || !Array.isArray(answer.events) || typeof answer.total !== 'number') throw new Error(HISTORY_UNREAD);
        const titles = this.titles();
        const lines: HistoryLine[] = answer.events.filter(isObject).map((row) => shareHistoryRow(row, owner, titles));
        next = { phase: 'ready', lines: [...(before?.lines ?? []), ...lines], total: answer.total, more: answer.more === true, loadingMore: false };
      }
    } catch (e) {
      const text = e instanceof Error && e.message === HISTORY_UNREAD ? HISTORY_UNREAD
        : `This computer’s share history could not be read: ${errorText(e)}`;
      next = { phase: 'error', text };
    }
    if (gen !== this.historyGen) return;
    this.history = next;
    if (this.showing('history')) this.redraw();
  }

  // ---- profile

  /** Reads the profile; the section shows it as it comes. */
  async readProfile(): Promise<void> {
    const client = this.c.vault.client;
    const gen = ++this.profileGen;
    this.profile = { phase: 'loading' };
    this.redraw();
    let pane: ProfilePane;
    try {
      if (!client) throw new Error('This computer is not connected.');
      const profile = readProfile(await client.profile());
      pane = profile ? { phase: 'ready', profile } : { phase: 'error', message: 'Your profile answered in a shape this window does not read.' };
    } catch (e) {
      pane = { phase: 'error', message: errorText(e, 'Your profile') };
    }
    if (gen !== this.profileGen) return;
    this.profile = pane;
    this.redraw();
  }

  // ---- sign-out

  /** Forgets what belonged to the pairing that ended; the next pairing starts a run at once. */
  signedOut(): void {
    this.historySchedule.reset();
    this.historyOwner = null;
    this.vaultRead = false;
    this.historyGen++;
    this.profileGen++;
    this.history = this.history ? { phase: 'loading' } : null;
    this.profile = { phase: 'loading' };
    this.ssh = null;
    this.message = this.periodMessage = this.agentKeyMessage = null;
  }
}
