// The window's part in what AI agents do: the pending authorizations and the
// consent the person gives one of them, the agent channel's prompts (pairing
// a bridge, one use of an item), the tap banner, the agent-access list and
// the agents' setup answers, and the management actions of the agents
// section. The controller owns one AgentsUi and hands it what it needs of
// the rest of the window through AgentsHost; the screens draw its state.
import {
  consentBody, isSettled, localGrantInput, newDraft, offeredItems, phoneNumberOf, problemText, readGrants, readRequest,
  EMPTY_FILTER, type Choice, type Conditions, type Draft, type Grant, type ItemFilter, type OfferedItem, type Request,
} from '../logic/consent';
import {
  answeredHere, authorizePage, configKey, nextRequest, notOffered, opensOnWeb, readAgentTools, readTap,
  type AgentConfig, type AgentTools, type Tap,
} from '../logic/agents';
import type { DesktopClient } from '../logic/desktop';
import type { Tier } from '../logic/tier';
import { deviceOnlyForm, hostsOf } from '../logic/items';
import type { NativeBridge } from '../logic/native';
import { approveAgentUse, unlockWithPhone, type ApprovalControl } from '../logic/server';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export type Tone = 'ok' | 'warn' | null;

/** What the agents' part needs of the rest of the window. */
export interface AgentsHost {
  readonly bridge: NativeBridge;
  now(): number;
  client(): DesktopClient | null;
  inApp(): boolean;
  tier(): Tier;
  deviceId(): string;
  /** This computer's own items, as `local_items_list` answered them. */
  deviceItems(): readonly unknown[];
  windowVisible(): boolean;
  pageHidden(): boolean;
  coverUp(): boolean;
  sheetOpen(): boolean;
  confirmOpen(): boolean;
  toast(text: string, tone: Tone, seconds: number): void;
  errorText(error: unknown, subject?: string): string;
  askOnPhone<T>(title: string, why: string, run: (control: ApprovalControl) => Promise<T>): Promise<T | null>;
  /** The unlocked session without counting it as use, or null while locked. */
  session(): string | null;
  /** Opens the unlock that the phone approved, as the lock strip's unlock does. */
  opened(answer: unknown): void;
  confirm(model: { title: string; text: string; confirm: string; busyText: string; onConfirm: () => Promise<void> }): void;
  /** Redraws what shows agents' state: the agents and home sections. */
  redraw(): void;
  drawOverlays(): void;
}

export type ConsentPhase = 'choose' | 'waiting' | 'settled';
export type ConsentStatus = 'approved' | 'denied' | 'expired';

export interface ConsentState {
  request: Request;
  items: OfferedItem[];
  draft: Draft;
  filter: ItemFilter;
  local: Choice[];
  conditions: Conditions | null;
  phase: ConsentPhase;
  started: { method: string; number?: string } | null;
  status: ConsentStatus | null;
  error: string | null;
  busy: boolean;
  applied: boolean;
  turnsOnAgentTools: boolean;
  openOnWeb: string | null;
  delivered: boolean;
  /** The request changed since the last draw (the focus goes to the title). */
  fresh: boolean;
}

export interface ChannelPrompt {
  id: string; kind: 'pair' | 'use'; client_id: string;
  name?: string; code?: string; agents?: string[];
  agent?: string; title?: string; operation?: string; host?: string; field?: string | null; phone?: boolean;
}

export function readPrompt(v: unknown): ChannelPrompt | null {
  if (!isObject(v) || typeof v.id !== 'string' || !v.id || (v.kind !== 'pair' && v.kind !== 'use')) return null;
  const p: ChannelPrompt = { id: v.id, kind: v.kind, client_id: text(v.client_id) };
  if (v.kind === 'pair') {
    p.name = text(v.name);
    p.code = text(v.code);
    p.agents = Array.isArray(v.agents) ? v.agents.filter((a: unknown): a is string => typeof a === 'string') : [];
  } else {
    p.agent = text(v.agent);
    p.title = text(v.title);
    p.operation = text(v.operation);
    p.host = text(v.host);
    p.field = typeof v.field === 'string' ? v.field : null;
    p.phone = v.phone === true;
  }
  return p;
}

/**
 * Where a new prompt goes: a pairing prompt of the bridge that is shown
 * replaces it, one of a bridge that waits replaces its queued one in place;
 * any other waits at the end of the queue.
 */
export function placePrompt(shown: ChannelPrompt | null, queue: readonly ChannelPrompt[], next: ChannelPrompt):
  { shown: ChannelPrompt; queue: ChannelPrompt[] } {
  if (!shown) return { shown: next, queue: [...queue] };
  const sameBridge = (p: ChannelPrompt) => next.kind === 'pair' && p.kind === 'pair' && p.client_id === next.client_id;
  if (sameBridge(shown)) return { shown: next, queue: [...queue] };
  const at = queue.findIndex(sameBridge);
  if (at >= 0) return { shown, queue: queue.map((p, i) => (i === at ? next : p)) };
  return { shown, queue: [...queue, next] };
}

export interface AgentAccess {
  pairings: Record<string, any>[];
  grants: Record<string, any>[];
  activity: Record<string, any>[];
}

export function readAgentAccess(v: unknown): AgentAccess | null {
  if (!isObject(v)) return null;
  const list = (x: unknown) => (Array.isArray(x) ? x.filter(isObject) : []);
  return { pairings: list(v.pairings), grants: list(v.grants), activity: list(v.activity) };
}

export function readConfigs(v: unknown): AgentConfig[] {
  return (Array.isArray(v) ? v : []).filter((c): c is Record<string, any> => isObject(c)
    && typeof c.agent === 'string' && typeof c.name === 'string' && typeof c.label === 'string' && typeof c.path === 'string')
    .map((c) => ({
      agent: c.agent, name: c.name, label: c.label, path: c.path, over: text(c.over),
      ...(typeof c.project === 'string' && c.project ? { project: c.project } : {}),
    }));
}

export interface ClaudeApp { kind: string; label: string; path: string; connected: boolean }

export function readClaudeApps(v: unknown): ClaudeApp[] | null {
  if (!Array.isArray(v)) return null;
  return v.filter((a): a is Record<string, any> => isObject(a) && typeof a.kind === 'string' && typeof a.label === 'string')
    .map((a) => ({ kind: a.kind, label: a.label, path: text(a.path), connected: a.connected === true }));
}

const expired = (r: Request, now: number) => {
  const at = Date.parse(r.expires_at);
  return Number.isFinite(at) && at <= now;
};

/** The device-only items as the consent offers them: identifier, title, type and hosts. */
export function consentDeviceItems(list: readonly unknown[]) {
  return list.map((raw) => {
    const item = deviceOnlyForm(raw);
    return { id: item.id, title: item.title, item_type: item.item_type, hosts: hostsOf(item) };
  });
}

export type Outcome<T> = { ok: T } | { error: string };

const TAP_SECONDS = 100;

export class AgentsUi {
  pending: Request[] = [];
  grants: Grant[] | null = null;
  served = true;
  consent: ConsentState | null = null;
  consentQueue: string[] = [];
  readonly shownAuto = new Set<string>();
  readonly broughtUp = new Set<string>();
  readonly connects = new Map<string, string>();
  readonly turnsOn = new Set<string>();
  prompt: { prompt: ChannelPrompt; busy: boolean } | null = null;
  promptQueue: ChannelPrompt[] = [];
  access: AgentAccess | null = null;
  tools: AgentTools | null = null;
  claudeApps: ClaudeApp[] | null = null;
  connection: { signed_in: boolean } | null = null;
  configs: AgentConfig[] | null = null;
  claudeOutcome: Record<string, Outcome<Record<string, any>>> = {};
  switchOutcome: Record<string, Outcome<{ label: string; backup?: string }>> = {};
  disconnectOutcome: Outcome<true> | null = null;
  tap: (Tap & { until: number }) | null = null;
  private polling = false;
  private consentReading = false;
  private consentTicks = 0;

  constructor(private readonly host: AgentsHost) {}

  // ---- the answers kept from the native side

  async readSetup(which: ('claudeApps' | 'connection' | 'configs' | 'tools')[] = ['claudeApps', 'connection', 'configs', 'tools']): Promise<void> {
    const b = this.host.bridge;
    await Promise.all(which.map(async (w) => {
      try {
        if (w === 'claudeApps') this.claudeApps = readClaudeApps(await b.claudeApps());
        if (w === 'connection') {
          const c = await b.agentConnection();
          this.connection = isObject(c) && typeof c.signed_in === 'boolean' ? { signed_in: c.signed_in } : null;
        }
        if (w === 'configs') this.configs = readConfigs(await b.agentConfigs());
        if (w === 'tools') this.tools = readAgentTools(await b.agentToolsGet());
      } catch { /* kept as it was */ }
    }));
    this.host.redraw();
  }

  async readAccess(): Promise<void> {
    try { this.access = readAgentAccess(await this.host.bridge.agentAccessList()); } catch { this.access = null; }
    this.host.redraw();
  }

  // ---- pending authorizations

  /** Reads what waits for this computer; unless only refreshing, opens the next one. */
  async pollPending(onlyRefresh = false): Promise<void> {
    const client = this.host.client();
    if (!client || !this.host.inApp() || !this.served || this.polling) return;
    this.polling = true;
    try {
      let list: unknown[] = [];
      try {
        list = await client.pendingAuthorizations();
      } catch (e) {
        if (notOffered(e)) this.served = false;
      }
      if (client !== this.host.client()) return;
      const now = this.host.now();
      const deviceId = this.host.deviceId();
      this.pending = list.map(readRequest).filter((r): r is Request => !!r && answeredHere(r, deviceId) && !expired(r, now));
      try { this.grants = readGrants(await client.agentGrants()); } catch { this.grants = null; }
      const open = this.consent;
      if (open && this.host.windowVisible() && this.host.pageHidden() && !this.broughtUp.has(open.request.id)) {
        this.broughtUp.add(open.request.id);
        void this.host.bridge.windowShow().catch(() => undefined);
      }
      this.host.redraw();
      if (onlyRefresh) return;
      if (this.consentQueue.length) { this.showNextQueued(); return; }
      const next = nextRequest(this.pending, deviceId, this.shownAuto);
      if (!next || this.consent || this.host.sheetOpen() || this.host.confirmOpen()) return;
      if (!this.host.windowVisible()) void this.host.bridge.windowShow().catch(() => undefined);
      if (this.host.coverUp()) return;
      this.shownAuto.add(next.id);
      await this.openConsent(next.id);
    } finally {
      this.polling = false;
    }
  }

  /** An agent's connect, handed over by a bridge through the channel. */
  async agentConnect(payload: unknown): Promise<void> {
    const p = isObject(payload) ? payload : {};
    const id = text(p.id);
    if (!id) return;
    const answer = (handed: boolean) => this.host.bridge.agentConnectAnswer(id, handed).catch(() => undefined);
    const client = this.host.client();
    if (!client || !this.host.inApp() || !this.served) { await answer(false); return; }
    let request: Request | null;
    try {
      request = readRequest(await client.claimAuthorization(text(p.oauth_request_id)));
      if (!request) throw new Error('The request could not be read.');
    } catch (e) {
      if (!notOffered(e)) this.host.toast(this.host.errorText(e, `${text(p.client_name) || 'The agent'}’s request`), 'warn', 6);
      await answer(false);
      return;
    }
    this.connects.set(request.id, id);
    if (p.turn_on_agent_tools === true) this.turnsOn.add(request.id);
    this.shownAuto.add(request.id);
    if (!this.pending.some((r) => r.id === request!.id)) this.pending = [...this.pending, request];
    await answer(true);
    void this.host.bridge.windowShow().catch(() => undefined);
    if (this.consent?.request.id === request.id) {
      this.consent.turnsOnAgentTools = this.turnsOn.has(request.id);
      this.host.drawOverlays();
    } else if (this.consent || this.host.sheetOpen() || this.host.confirmOpen()) {
      if (!this.consentQueue.includes(request.id)) this.consentQueue.push(request.id);
    } else {
      await this.openConsent(request.id, request);
    }
    this.host.redraw();
  }

  // ---- the consent

  async openConsent(id: string, known?: Request): Promise<void> {
    const client = this.host.client();
    if (!client) return;
    let request: Request | null = known ?? this.pending.find((r) => r.id === id) ?? null;
    try {
      request = readRequest(await client.authorization(id)) ?? request;
    } catch (e) {
      if (!request) { this.host.toast(this.host.errorText(e, 'The request'), 'warn', 6); return; }
    }
    if (!request) return;
    const items = offeredItems(request, consentDeviceItems(this.host.deviceItems()));
    const approval = isObject(request.approval) ? request.approval : null;
    const settled = isSettled(request.status) || expired(request, this.host.now());
    this.consent = {
      request, items, draft: newDraft(request, items), filter: { ...EMPTY_FILTER }, local: [], conditions: null,
      phase: settled ? 'settled' : approval ? 'waiting' : 'choose',
      started: approval ? { method: text(approval.method), ...(phoneNumberOf(approval) ? { number: phoneNumberOf(approval) } : {}) } : null,
      status: settled ? (isSettled(request.status) ? request.status as ConsentStatus : 'expired') : null,
      error: null, busy: false, applied: false, turnsOnAgentTools: this.turnsOn.has(request.id),
      openOnWeb: null, delivered: false, fresh: true,
    };
    this.consentTicks = 0;
    this.host.drawOverlays();
    if (this.consent.status === 'approved' || this.consent.status === 'denied') await this.deliver(this.consent, request);
  }

  /** Replaces the draft (every choice in the overlay goes through here). */
  setDraft(draft: Draft, applied = false): void {
    const c = this.consent;
    if (!c || c.phase !== 'choose') return;
    c.draft = draft;
    c.error = null;
    c.applied = applied;
    this.host.drawOverlays();
  }

  setFilter(filter: ItemFilter): void {
    if (!this.consent) return;
    this.consent.filter = filter;
    this.host.drawOverlays();
  }

  async approve(): Promise<void> {
    const c = this.consent;
    const client = this.host.client();
    if (!c || !client || c.phase !== 'choose' || c.busy) return;
    const built = consentBody(c.draft, c.items, !!c.request.existing_grant_id);
    if ('problem' in built) {
      c.error = problemText(built, c.items);
      this.host.drawOverlays();
      return;
    }
    c.busy = true;
    c.error = null;
    this.host.drawOverlays();
    try {
      const started = await client.consent(c.request.id, built.body as unknown as Record<string, unknown>);
      if (this.consent !== c) return;
      const s = isObject(started) ? started : {};
      c.started = { method: text(s.method), ...(phoneNumberOf(s) ? { number: phoneNumberOf(s) } : {}) };
      c.local = built.local;
      c.conditions = built.body.conditions;
      c.phase = 'waiting';
      this.consentTicks = 0;
    } catch (e) {
      if (this.consent !== c) return;
      const code = (e as { code?: unknown } | null)?.code;
      const at = Date.parse(c.request.expires_at);
      if ((code === 'request_not_pending' || code === 'agent_grant_not_pending') && Number.isFinite(at) && at - this.host.now() <= 5000) {
        this.settle(c, 'expired');
        return;
      }
      c.error = this.host.errorText(e, 'Asking your phone');
    } finally {
      c.busy = false;
    }
    this.host.drawOverlays();
  }

  async deny(): Promise<void> {
    const c = this.consent;
    const client = this.host.client();
    if (!c || !client || c.busy || c.phase !== 'choose') return;
    c.busy = true;
    this.host.drawOverlays();
    try {
      const answer = await client.denyAuthorization(c.request.id);
      if (this.consent !== c) return;
      c.phase = 'settled';
      c.status = 'denied';
      c.busy = false;
      this.host.drawOverlays();
      await this.deliver(c, isObject(answer) ? answer : {});
    } catch (e) {
      if (this.consent !== c) return;
      c.busy = false;
      c.error = this.host.errorText(e, 'Denying');
      this.host.drawOverlays();
    }
    void this.pollPending(true);
  }

  closeConsent(): void {
    const c = this.consent;
    if (!c) return;
    this.consent = null;
    this.consentQueue = this.consentQueue.filter((id) => id !== c.request.id);
    this.host.drawOverlays();
    this.host.redraw();
    if (!this.host.sheetOpen() && !this.host.confirmOpen() && !this.host.coverUp()) this.showNextQueued();
  }

  /** The queued consent that waits longest, once nothing covers the window. */
  showNextQueued(): void {
    if (this.consent || this.host.sheetOpen() || this.host.confirmOpen() || this.host.coverUp()) return;
    const id = this.consentQueue.shift();
    if (!id) return;
    void this.host.bridge.windowShow().catch(() => undefined);
    void this.openConsent(id);
  }

  async openInBrowser(): Promise<void> {
    const url = this.consent?.openOnWeb;
    if (!url) return;
    try { await this.host.bridge.openAuthorize(url); } catch (e) { this.host.toast(this.host.errorText(e), 'warn', 6); }
  }

  private settle(c: ConsentState, status: ConsentStatus): void {
    c.phase = 'settled';
    c.status = status;
    c.busy = false;
    if (status === 'expired') {
      this.pending = this.pending.filter((r) => r.id !== c.request.id);
      this.consentQueue = this.consentQueue.filter((id) => id !== c.request.id);
    }
    this.host.drawOverlays();
    this.host.redraw();
  }

  /** Called every second: the tap banner's end, the consent's expiry watch and its 3-second poll. */
  tick(): void {
    if (this.tap && this.host.now() >= this.tap.until) {
      this.tap = null;
      this.host.drawOverlays();
    }
    const c = this.consent;
    if (!c) return;
    this.consentTicks += 1;
    if (c.phase === 'choose' && expired(c.request, this.host.now())) this.settle(c, 'expired');
    else if (c.phase === 'waiting' && this.consentTicks % 3 === 0) void this.pollConsent(c);
  }

  private async pollConsent(c: ConsentState): Promise<void> {
    const client = this.host.client();
    if (!client || this.consentReading) return;
    this.consentReading = true;
    let answer: Record<string, any> | null = null;
    try {
      const read = await client.authorization(c.request.id);
      answer = isObject(read) ? read : null;
    } catch { /* the next poll tries again */ } finally {
      this.consentReading = false;
    }
    if (!answer || this.consent !== c || c.phase !== 'waiting' || !isSettled(answer.status)) return;
    c.phase = 'settled';
    c.status = answer.status as ConsentStatus;
    const oauthRequest = text(answer.oauth_request_id) || text(c.request.oauth_request_id);
    c.openOnWeb = opensOnWeb(answer) && oauthRequest ? authorizePage(this.host.tier(), oauthRequest) : null;
    this.host.drawOverlays();
    await this.deliver(c, answer);
    if (c.status === 'approved' && c.local.length && c.conditions) {
      try {
        await this.host.bridge.agentGrantAdd(localGrantInput(c.request, c.local, c.conditions, c.started?.method));
      } catch (e) {
        this.host.toast(`This computer’s own items were not given to ${c.request.client.name || 'the agent'}: ${this.host.errorText(e)}`, 'warn', 8);
      }
      await this.readAccess();
    }
    this.host.drawOverlays();
    void this.pollPending();
  }

  /** Tells the agent how its request ended. */
  private async deliver(c: ConsentState, answer: Record<string, any>): Promise<void> {
    const b = this.host.bridge;
    const redirect = text(answer.redirect_to);
    const connect = this.connects.get(c.request.id);
    const name = c.request.client.name || 'The agent';
    if (connect) {
      if (!redirect) return;
      this.connects.delete(c.request.id);
      try {
        await b.agentConnectDeliver(connect, redirect);
        if (this.turnsOn.has(c.request.id)) await this.readSetup(['tools']);
      } catch (e) {
        this.host.toast(`The agent could not be told: ${this.host.errorText(e)}`, 'warn', 8);
      }
      return;
    }
    try {
      if (redirect) {
        await b.agentRedirectDeliver(redirect);
      } else {
        const loopback = c.request.client.redirect_kind === 'loopback' || /^(127\.0\.0\.1|localhost|\[::1\])(:|$)/.test(c.request.client.redirect_host);
        if (c.status !== 'approved' || answer.redirect_on !== 'web' || !loopback || !c.request.client.redirect_host) return;
        if ((await b.agentLoopbackListening(c.request.client.redirect_host)) !== true) return;
        const client = this.host.client();
        const again = client ? await client.authorization(c.request.id, 'loopback') : null;
        const to = text(isObject(again) ? again.redirect_to : '');
        if (!to) return;
        await b.agentRedirectDeliver(to);
      }
      if (c.status === 'approved' && this.consent === c) {
        c.delivered = true;
        c.openOnWeb = null;
        this.host.drawOverlays();
        void this.pollPending();
      }
    } catch (e) {
      this.host.toast(`${name} could not be told: ${this.host.errorText(e)}`, 'warn', 8);
    }
  }

  // ---- the agent channel's prompts

  channelPrompt(payload: unknown): void {
    const p = readPrompt(payload);
    if (!p) return;
    const placed = placePrompt(this.prompt?.prompt ?? null, this.promptQueue, p);
    if (this.prompt?.prompt !== placed.shown) this.prompt = { prompt: placed.shown, busy: false };
    this.promptQueue = placed.queue;
    this.host.drawOverlays();
  }

  async answerPrompt(allow: boolean): Promise<void> {
    const shown = this.prompt;
    if (!shown || shown.busy) return;
    const p = shown.prompt;
    let answer = allow;
    if (allow && p.kind === 'use' && p.phone) {
      shown.busy = true;
      this.host.drawOverlays();
      answer = await this.approveUseOnPhone(p);
      if (this.prompt !== shown) return;
    }
    try {
      await this.host.bridge.agentChannelAnswer(p.id, answer);
      if (answer && p.kind === 'pair') this.host.toast(`${p.name} is allowed on this computer.`, 'ok', 5);
    } catch (e) {
      this.host.toast(this.host.errorText(e, 'The request'), 'warn', 6);
    }
    if (this.prompt === shown) {
      const next = this.promptQueue.shift();
      this.prompt = next ? { prompt: next, busy: false } : null;
    }
    this.host.drawOverlays();
    void this.readAccess();
  }

  private async approveUseOnPhone(p: ChannelPrompt): Promise<boolean> {
    const client = this.host.client();
    if (!client) return false;
    const title = `Confirm on your phone: ${p.agent} uses “${p.title}”`;
    const session = this.host.session();
    if (session) {
      const r = await this.host.askOnPhone(title, 'Your phone approves this one use.', (control) => approveAgentUse(client, session, {
        prompt_id: p.id, agent: p.agent ?? '', title: p.title ?? '', operation: p.operation ?? '', host: p.host ?? '', field: p.field ?? null,
      }, control));
      if (r?.opened) this.host.opened(r.opened);
      return r?.approved === true;
    }
    const opened = await this.host.askOnPhone(title, 'Your phone approves this one use.', (control) => unlockWithPhone(client, control));
    if (!opened) return false;
    this.host.opened(opened);
    return true;
  }

  // ---- the tap banner

  agentTap(payload: string | null): void {
    this.tap = payload && payload.trim() ? { ...readTap(payload), until: this.host.now() + TAP_SECONDS * 1000 } : null;
    this.host.drawOverlays();
  }

  // ---- management actions of the agents section

  async disconnectServerGrant(grant: Grant): Promise<void> {
    const client = this.host.client();
    if (!client || !grant.oauth_client_id) return;
    const name = grant.client.name || 'The agent';
    try {
      this.grants = readGrants(await client.disconnectAgent(grant.oauth_client_id));
      this.host.toast(`${name} is disconnected. It can no longer use your vault.`, 'ok', 5);
    } catch (e) {
      this.host.toast(this.host.errorText(e, 'Disconnect'), 'warn', 6);
    }
    this.host.redraw();
  }

  async revokeLocal(grant: Record<string, any>): Promise<void> {
    try {
      await this.host.bridge.agentGrantRevoke(text(grant.id));
      this.host.toast(`${text(grant.agent) || 'The agent'} can no longer use this computer’s own items.`, 'ok', 5);
    } catch (e) {
      this.host.toast(this.host.errorText(e, 'Revoke'), 'warn', 6);
    }
    await this.readAccess();
  }

  async forgetBridge(pairing: Record<string, any>): Promise<void> {
    try {
      await this.host.bridge.agentPairingForget(text(pairing.id));
      this.host.toast(`${text(pairing.name) || 'The bridge'} was removed from this computer.`, 'ok', 5);
    } catch (e) {
      this.host.toast(this.host.errorText(e, 'Remove'), 'warn', 6);
    }
    await this.readAccess();
  }

  async claudeConnect(kind: string): Promise<void> {
    try {
      const r = await this.host.bridge.claudeConnect(kind);
      this.claudeOutcome[kind] = { ok: isObject(r) ? r : {} };
    } catch (e) {
      this.claudeOutcome[kind] = { error: this.host.errorText(e) };
    }
    await this.readSetup(['claudeApps', 'configs']);
  }

  async switchAgent(entry: AgentConfig): Promise<void> {
    const key = configKey(entry);
    try {
      const r = await this.host.bridge.agentConfigSwitch({ agent: entry.agent, ...(entry.project ? { project: entry.project } : {}), name: entry.name });
      const read = isObject(r) ? r : {};
      this.switchOutcome[key] = { ok: { label: text(read.label) || entry.label, ...(text(read.backup) ? { backup: text(read.backup) } : {}) } };
    } catch (e) {
      this.switchOutcome[key] = { error: this.host.errorText(e) };
    }
    await this.readSetup(['configs']);
  }

  async installApp(href: string): Promise<void> {
    try { await this.host.bridge.agentAppInstall(href); } catch (e) { this.host.toast(this.host.errorText(e), 'warn', 6); }
  }

  disconnectAgents(title: string, textBody: string): void {
    this.host.confirm({
      title, text: textBody, confirm: 'Disconnect', busyText: 'Disconnecting…',
      onConfirm: async () => {
        try {
          await this.host.bridge.agentDisconnect();
          this.disconnectOutcome = { ok: true };
        } catch (e) {
          this.disconnectOutcome = { error: this.host.errorText(e) };
        }
        await this.readSetup(['connection']);
      },
    });
  }
}
