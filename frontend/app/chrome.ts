// The controller's side of the app phase's frame: the models of the side
// navigation, the account block, the lock pill, the sync control, the lock
// strip and the home section, made from the controller's state; their actions
// (scopes, profiles, console pages, opening an item from home); and the
// switch between the classic layout and the second-generation one, whose
// widgets get the same models.
import {
  categoriesOf, chosenProfile, itemsOfProfile, personInitials, personOf, profileChoices, profileList, profileName,
  profileOf, scopeItems, type Item, type Scope, type Types,
} from '../logic/items';
import { lockExplanationLines, lockStatusText, readUnlockPeriod, remainingText, windowMinutes } from '../logic/lock';
import { mcpAddress, tierLabel } from '../logic/tier';
import {
  account_menu, clockText, home_screen, lock_pill, lock_strip, profile_switcher, side_nav, sync_control,
  type AccountMenuState, type HomeModel, type NavModel, type Section, type SyncControl,
} from '../screens/app-chrome';
import { health_card, healthCheckNote, healthCounts } from '../screens/vidor-list';
import { addableTypes } from './vault-editor';
import { translate_v2 } from '../ui/catalogue';
import { element, replace_children, type Child } from '../ui/kit';
import { ViewHost } from '../widgets/host';
import { build_nav_groups, type NavEntry } from '../widgets/nav';
import type { Chip } from '../widgets/cards';
import type { Controller } from './controller';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const hostOf = (url: string) => { try { return new URL(url).host; } catch { return url; } };

export const CARDS_OFF = 'Your organisation switched cards off: cards stay listed, their details are not shown.';
export const ADD_TITLE = 'Add a login, a server, a note…';
export const ADD_UNAVAILABLE = 'Adding is not available from your vault yet';

/** The v2 chips of the vault header, by key, and the scope each one sets. */
const CHIP_SCOPES: Record<string, Scope> = {
  all: { kind: 'category', type: 'all' }, favourites: { kind: 'favourites' }, recent: { kind: 'recent' }, attention: { kind: 'attention' },
};

/** A count for a scope, or null when the vault does not serve what it needs. */
function scopeCount(items: readonly Item[], scope: Scope, health: unknown): number | null {
  const r = scopeItems(items, scope, health);
  return r.available ? r.items.length : null;
}

export class AppChrome {
  /** The classic account menu's open state, kept across redraws. */
  readonly menu: AccountMenuState = { open: false };
  readonly sync: SyncControl;
  v2 = false;
  private host: ViewHost | null = null;
  private v2body: HTMLElement | null = null;
  private v2side: HTMLElement | null = null;
  private v2main: HTMLElement | null = null;
  private refocus = false;

  constructor(private readonly c: Controller) {
    this.sync = sync_control(() => void c.refreshVidor(false));
  }

  get viewHost(): ViewHost { return (this.host ??= new ViewHost()); }

  // ---- what the models are made from ----

  get types(): Types { return ((this.c.vault.answer as Record<string, unknown>).types ?? null) as Types; }
  get health(): unknown { return (this.c.vault.answer as Record<string, unknown>).health; }

  items(): Item[] { return this.c.allItems(); }

  profile(items = this.items()): string { return chosenProfile(this.c.settings.profile(), items); }

  private apiOrigin(): string { return this.c.vault.pairing?.api_origin ?? ''; }
  private computer(): string { return this.c.computerName || this.c.vault.pairing?.name || 'This computer'; }
  private person() { return personOf((this.c.vault.answer as Record<string, unknown>).person); }
  private connected() {
    const p = this.c.vault.pairing;
    return { label: tierLabel(p?.api_origin, this.c.tiers), host: p ? hostOf(this.c.tier.console) : 'Connect on the first screen.' };
  }

  navModel(): NavModel {
    const items = this.items();
    const profile = this.profile(items);
    const mine = itemsOfProfile(items, profile);
    const answer = this.c.vault.answer as Record<string, unknown>;
    return {
      // The categories count the chosen profile's items; the switcher's "All" counts every item.
      categories: categoriesOf(mine, this.types),
      profiles: profileChoices(items, this.apiOrigin()),
      profile, scope: this.c.listScope, view: this.c.section,
      favourites: scopeCount(mine, { kind: 'favourites' }, this.health),
      recent: scopeCount(mine, { kind: 'recent' }, this.health),
      attention: scopeCount(mine, { kind: 'attention' }, this.health),
      connected: this.connected(), computer: this.computer(),
      cardsNote: answer.cards_enabled === false ? CARDS_OFF : null,
      person: this.person(), locked: this.c.lock.status().locked,
    };
  }

  private accountActions() {
    return {
      view: (s: Section) => this.c.goToSection(s),
      account: (a: 'lock' | 'signOut') => { if (a === 'lock') this.c.lock.lock('manual'); else this.c.signOut(); },
    };
  }

  // ---- actions ----

  /** A nav entry, chip, "Show all" or "Fix": the vault section at that scope, with nothing selected. */
  setScope(scope: Scope): void {
    this.c.listScope = scope;
    this.c.selected = null;
    if (this.c.section !== 'vidor') this.c.goToSection('vidor');
    else this.c.redrawApp();
  }

  /** Choosing a profile keeps the scope, except a vault's, which belongs to the profile left. */
  chooseProfile(key: string): void {
    try { this.c.settings.setProfile(key); } catch { return; }
    if (this.c.listScope.kind === 'vault') this.c.listScope = { kind: 'category', type: 'all' };
    this.c.selected = null;
    this.c.redrawApp();
  }

  openProfile(key: string): void {
    try { this.c.settings.setProfile(key); } catch { return; }
    this.setScope({ kind: 'category', type: 'all' });
  }

  /** Opening an item from home: its profile when another is chosen, every category, the item selected. */
  openFromHome(item: Item): void {
    const profile = this.profile();
    const its = profileOf(item).key;
    if (profile !== 'all' && its !== profile) { try { this.c.settings.setProfile(its); } catch { /* kept */ } }
    this.c.listScope = { kind: 'category', type: 'all' };
    this.c.selected = item.id;
    if (this.c.section !== 'vidor') this.c.goToSection('vidor'); else this.c.redrawApp();
  }

  openConsolePage(path: string): void {
    const url = this.c.tier.console.replace(/\/+$/, '') + path;
    this.c.bridge.openExportPage(url).catch((e: unknown) => {
      const missing = e instanceof Error && /unknown command|not found|not allowed/i.test(e.message);
      this.c.showToast(missing ? { text: `Open ${url} in your browser.`, tone: 'warn' } : { text: e instanceof Error ? e.message : String(e), tone: 'warn' }, missing ? 8 : 6);
    });
  }

  search(): void {
    if (this.c.section !== 'vidor') this.c.goToSection('vidor');
    const box = this.c.el.search as HTMLInputElement;
    box.focus();
    box.select();
  }

  async copyAddress(address: string): Promise<void> {
    const doc = this.c.doc;
    let ok = false;
    try {
      await doc.defaultView?.navigator.clipboard.writeText(address);
      ok = !!doc.defaultView?.navigator.clipboard;
    } catch { ok = false; }
    if (!ok) {
      // The page's own origin may not be given the asynchronous clipboard; a selected text copies everywhere.
      const area = element('textarea', { class: 'offscreen', readonly: true, 'aria-hidden': 'true' });
      area.value = address;
      doc.body.appendChild(area);
      area.select();
      try { ok = doc.execCommand('copy'); } catch { ok = false; }
      area.remove();
    }
    this.c.showToast(ok ? { text: 'Copied the MCP server address.', tone: 'ok' } : { text: `Could not copy. The address is ${address}`, tone: 'warn' }, 4);
  }

  private reviewAgents(): void {
    const review = (this.c as unknown as { reviewPending?: () => void }).reviewPending;
    if (typeof review === 'function') review.call(this.c); else this.c.goToSection('agents');
  }

  private pick(e: NavEntry): void {
    const t = e.target;
    if (t.kind === 'view') this.c.goToSection(t.view as Section);
    else if (t.kind === 'scope') this.setScope(t.scope);
    else this.openConsolePage(t.page);
  }

  private canAdd(): boolean { return addableTypes(this.c.vault.answer as Record<string, unknown>).length > 0; }

  // ---- drawing ----

  drawNav(): void {
    const m = this.navModel();
    if (!this.v2) {
      side_nav(this.c.el.side, m, {
        ...this.accountActions(),
        scope: (s) => this.setScope(s),
        profile: (k) => this.chooseProfile(k),
        sharing: () => this.openConsolePage('/account/sharing'),
      }, this.menu);
      return;
    }
    const items = this.items();
    const orgs = profileList(items, this.apiOrigin()).filter((p) => p.kind === 'organization').length;
    const answer = this.c.vault.answer as Record<string, unknown>;
    const served = isObject(answer.types) ? Object.keys(answer.types) : null;
    this.viewHost.sidebar({
      groups: build_nav_groups({
        categories: m.categories, favourites: m.favourites, attention: m.attention,
        breach: isObject(this.health) ? !!this.health.breach_check : null,
        agentsWaiting: this.c.pending.length, served,
      }),
      view: this.c.section, scope: this.c.listScope,
      profile: m.profiles ? {
        title: profileName(m.profile, items),
        detail: orgs === 0 ? translate_v2('account.vidor.v2.profile.only_personal')
          : orgs === 1 ? translate_v2('account.vidor.v2.profile.orgs_one') : translate_v2('account.vidor.v2.profile.orgs', { count: orgs }),
      } : null,
      switcher: profile_switcher(m.profiles, m.profile, (k) => this.chooseProfile(k)),
      account: account_menu(m, this.accountActions(), this.menu),
      pick: (e) => this.pick(e),
    });
  }

  lockPill(): HTMLElement {
    const s = this.c.lock.status();
    return lock_pill({ locked: s.locked, secondsLeft: s.locked ? null : s.seconds_left, blocked: this.c.blockedText() },
      { lock: () => this.c.lock.lock('manual'), unlock: () => void this.c.unlockVidor() }, remainingText);
  }

  private lockLines(): [string, string] {
    const answer = this.c.vault.answer as Record<string, unknown>;
    return lockExplanationLines(readUnlockPeriod(answer.unlock_period), windowMinutes(answer.window_seconds as number | undefined),
      Math.round(this.c.lock.idleSeconds / 60));
  }

  lockStrip(): HTMLElement {
    return lock_strip({ explanation: this.lockLines(), blocked: this.c.blockedText() }, () => void this.c.unlockVidor());
  }

  updateSync(): void {
    const s = this.c.vault.schedule;
    this.sync.update({ at: s.lastSynced === null ? null : clockText(s.lastSynced), busy: s.busy(), failed: s.failures > 0 });
  }

  homeModel(): HomeModel {
    const items = this.items();
    const profile = this.profile(items);
    const locked = this.c.lock.status().locked;
    const list = profileList(items, this.apiOrigin());
    const shared = list.find((p) => p.kind === 'shared');
    const answer = this.c.vault.answer as Record<string, unknown>;
    const mcp = isObject(answer.mcp) ? answer.mcp.server_url : undefined;
    return {
      person: this.person(), hour: new Date(this.c.now()).getHours(), locked,
      health: health_card(healthCounts(itemsOfProfile(items, profile), this.health), locked,
        healthCheckNote(this.health, (iso) => new Date(iso).toLocaleDateString()), () => this.setScope({ kind: 'attention' })),
      profiles: list.filter((p) => p.kind === 'organization').map((p) => ({ key: p.key, label: p.label, count: p.count, ...(p.logo ? { logo: p.logo } : {}) })),
      sharedWithMe: shared && shared.count > 0 ? { key: 'shared', label: 'Shared with me', count: shared.count } : null,
      recent: items.some((i) => 'last_used_at' in i) ? scopeItems(items, { kind: 'recent' }).items.slice(0, 5) : null,
      favourites: items.some((i) => 'favourite' in i) ? items.filter((i) => i.favourite === true).slice(0, 5) : null,
      mcpServer: mcpAddress(this.c.tier, mcp),
      canAdd: this.canAdd(),
      pendingAgents: this.c.pending.length,
      v2: this.v2,
    };
  }

  drawHome(main: HTMLElement, right: Child): void {
    const c = this.c;
    home_screen(main, this.homeModel(), {
      lockStrip: () => {
        if (!this.v2) return this.lockStrip();
        this.drawUnlock();
        return this.viewHost.slots.unlock;
      },
      add: () => c.openEditor(null),
      search: () => this.search(),
      generate: () => c.goToSection('generator'),
      import: () => c.goToSection('import'),
      openProfile: (k) => this.openProfile(k),
      sharing: () => this.openConsolePage('/account/sharing'),
      open: (i) => this.openFromHome(i),
      copyAddress: (a) => void this.copyAddress(a),
      connectAgent: () => c.goToSection('agents'),
      manageAgents: () => this.openConsolePage('/account/agents'),
      reviewAgents: () => this.reviewAgents(),
      showAll: (s) => this.setScope({ kind: s }),
    }, right);
  }

  // ---- the second generation ----

  /** The v2 unlock card on home: the phone's sheet while one runs, else the lock. */
  drawUnlock(): void {
    const c = this.c;
    const s = c.sheet;
    const locked = c.lock.status().locked;
    this.viewHost.unlockCard({
      sheet: s ? {
        title: s.title, why: s.why, number: s.number, text: s.text, refused: s.refused, error: s.error,
        retry: () => c.sheet?.run(), cancel: () => c.cancelSheet(),
      } : null,
      locked: locked ? { lines: this.lockLines(), blocked: c.blockedText(), unlock: () => void c.unlockVidor() } : null,
    });
  }

  /** Whether the sheet is drawn in the v2 unlock card instead of its overlay. */
  sheetInCard(): boolean { return this.v2 && this.c.phase === 'app' && this.c.section === 'home'; }

  drawTop(): void {
    if (!this.v2) return;
    const c = this.c;
    const status = c.lock.status();
    const person = this.person();
    const menuLock = status.locked ? null : () => c.lock.lock('manual');
    this.viewHost.topBar({
      search: c.el.search, shortcut: c.os === 'macos' ? '⌘K' : 'Ctrl K', sync: this.sync.element,
      lock: { locked: status.locked, text: lockStatusText(status), blocked: c.blockedText(), lock: () => c.lock.lock('manual'), unlock: () => void c.unlockVidor() },
      waiting: { count: c.pending.length, open: () => this.reviewAgents() },
      person: person ? { name: person.name, detail: [person.email, this.computer()].filter((t) => t).join(' · '), initials: personInitials(person.name) } : null,
      menu: { profile: () => c.goToSection('profile'), settings: () => c.goToSection('settings'), lock: menuLock, signOut: () => c.signOut() },
    });
    this.giveBackFocus();
  }

  /** The v2 vault header, in place of the classic toolbar. */
  vaultHeader(title: string): HTMLElement {
    const items = itemsOfProfile(this.items(), this.profile());
    const scope = this.c.listScope;
    const current = scope.kind === 'category' && scope.type === 'all' ? 'all' : scope.kind in CHIP_SCOPES && scope.kind !== 'category' ? scope.kind : '';
    const chips: Chip[] = [
      { key: 'all', label: translate_v2('account.vidor.v2.nav.all_items'), count: items.length },
      { key: 'favourites', label: translate_v2('account.vidor.v2.nav.favourites'), count: scopeCount(items, { kind: 'favourites' }, this.health) },
      { key: 'recent', label: 'Recently used', count: scopeCount(items, { kind: 'recent' }, this.health) },
      { key: 'attention', label: 'Needs attention', count: scopeCount(items, { kind: 'attention' }, this.health) },
    ];
    const canAdd = this.canAdd();
    this.viewHost.vidorHeader({
      title, chips, current, pick: (k) => this.setScope(CHIP_SCOPES[k]),
      add: { run: () => this.c.openEditor(null), disabled: !canAdd, title: canAdd ? ADD_TITLE : ADD_UNAVAILABLE, label: 'New' },
    });
    return this.viewHost.slots.header;
  }

  /**
   * Puts the stage in the layout the vault answer asks for. Both layouts hold
   * the same search box, sync control and main area, moved, never rebuilt, so
   * the typed search, the selection and the section carry over.
   */
  chooseLayout(): void {
    const c = this.c;
    const v2 = c.vault.answer.ui_v2_desktop === true;
    const changed = v2 !== this.v2;
    this.v2 = v2;
    const search = c.el.search as HTMLInputElement;
    // Moving the search box takes its focus; the layout's new place gives it back.
    this.refocus = changed && c.doc.activeElement === search;
    c.root.classList.toggle('quorel-account', v2);
    if (v2) {
      c.root.dataset.vaultUi = 'v2';
      if (!this.v2body) {
        const host = this.viewHost;
        this.v2side = element('aside', { class: 'side v2', 'aria-label': 'Vidor navigation' }, host.slots.side);
        this.v2main = element('div', { class: 'v2main' }, host.slots.top);
        this.v2body = element('div', { class: 'appbody v2' }, element('div', { class: 'cols' }, this.v2side, this.v2main));
      }
      if (this.v2body.firstChild !== c.el.banner) this.v2body.insertBefore(c.el.banner, this.v2body.firstChild);
      if (this.v2main!.lastChild !== c.el.main) this.v2main!.appendChild(c.el.main);
      if (c.el.stage.firstChild !== this.v2body) replace_children(c.el.stage, this.v2body);
      search.classList.add('v2');
      search.placeholder = translate_v2('account.vidor.v2.search.placeholder');
      search.setAttribute('aria-keyshortcuts', c.os === 'macos' ? 'Meta+K' : 'Control+K');
    } else {
      delete c.root.dataset.vaultUi;
      const body = c.el.appbody;
      if (body.firstChild !== c.el.banner) body.insertBefore(c.el.banner, body.firstChild);
      const cols = body.querySelector(':scope > .cols');
      if (cols && cols.lastChild !== c.el.main) cols.appendChild(c.el.main);
      if (c.el.stage.firstChild !== body) replace_children(c.el.stage, body);
      const field = c.el.searchField;
      if (!field.contains(search)) field.insertBefore(search, field.querySelector('kbd'));
      if (c.el.right.firstChild !== this.sync.element) c.el.right.insertBefore(this.sync.element, c.el.right.firstChild);
      search.classList.remove('v2');
      search.placeholder = 'Search your vault';
      search.removeAttribute('aria-keyshortcuts');
    }
    if (changed && this.menu.open) this.menu.open = false;
    if (!v2) this.giveBackFocus();
  }

  private giveBackFocus(): void {
    if (!this.refocus) return;
    this.refocus = false;
    (this.c.el.search as HTMLInputElement).focus();
  }
}
