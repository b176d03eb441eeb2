// The vault section's detail as the controller keeps it: which item is open,
// the values on screen (a one-time code, identity details, a card, a secret of
// a device-only item), the busy word and the confirmations, and what the
// detail's buttons do. Every secret shown is held in the shown-secrets
// register while it is on screen and forgotten on lock, on hide and when
// another item is chosen.
import { CLIPBOARD_CLEAR_SECONDS, Countdown, copyField, type CopyRules } from '../logic/generator';
import {
  isDeviceOnly, isUseOnly, itemPagePath, itemVaultPath, usernameOf, USE_ONLY_TEXT, type Item, type Types,
} from '../logic/items';
import { nextUnlockText, readUnlockPeriod, remainingText, windowMinutes, type ShownSecrets, type VidorLock } from '../logic/lock';
import type { NativeBridge } from '../logic/native';
import { CARD_FIELDS, revealCardWithPhone, type ApprovalControl } from '../logic/server';
import type { VaultSession } from '../logic/sync';
import { codeRing, identityFields, item_detail, type DetailActions, type DetailView } from '../screens/vidor-detail';
import type { Child } from '../ui/kit';

/** The controller's side that the detail works through. */
export interface DetailHost {
  readonly bridge: NativeBridge;
  readonly lock: VidorLock;
  readonly shown: ShownSecrets;
  readonly vault: VaultSession;
  readonly now: () => number;
  readonly doc: Document;
  readonly tier: { console: string };
  selected: string | null;
  section: string;
  visible: boolean;
  cover: boolean;
  askOnPhone<T>(title: string, why: string, run: (control: ApprovalControl) => Promise<T>): Promise<T | null>;
  unlockVidor(reason?: 'unlock' | 'copy'): Promise<boolean>;
  showToast(model: { text: string; tone: 'ok' | 'warn' | null }, seconds?: number | null): void;
  showClipboardToast(word: string): void;
  drawDetail(): void;
  redrawApp(): void;
  /** The open item, from the vault answer or this computer's items. */
  selectedItem(): Item | null;
  /** Files, "Available on" and the moves between the vault and this computer. */
  readonly files: DetailMoves;
  openEditor(item: Item): void;
  /** Deletes a device-only item (`confirmed`: the detail asked already) or moves a vault item to the trash. */
  deleteItem(item: Item, confirmed?: boolean): void;
  /** The send-to-server and share-with-agent dialogs, and whether sharing with an agent is offered now. */
  sendToServer?(item: Item): void;
  shareWithAgent?(item: Item): void;
  agentSharing?(): boolean;
}

/** What the item files section does for the detail's move buttons. */
export interface DetailMoves {
  busy: string | null;
  selected(itemId: string | null): void;
  moveToSync(item: Item): Promise<void>;
  keepOnlyHere(item: Item): Promise<void>;
  moveBlocked(item: Item): string | null;
  keepHereBlocked(item: Item): string | null;
  keepHereOffered(item: Item): boolean;
}

/** A card of an item drawn after its type card (files, and what other screens add). */
export type DetailCard = (item: Item) => Child;

const FIELD_WORDS: Record<string, string> = {
  username: 'user name', password: 'password', totp: 'code', value: 'secret', secret: 'secret', number: 'card number',
};
export const fieldWord = (field: string) => FIELD_WORDS[field] ?? field;

/** Worded failures for toasts: `subject` names what failed when the server says it is not served. */
type Wording = (error: unknown, subject?: string) => string;

interface Code { itemId: string; value: string; countdown: Countdown }
interface ShownCard { itemId: string; values: Record<string, string>; countdown: Countdown }

export class VaultDetail {
  code: Code | null = null;
  codeError: string | null = null;
  identity: { itemId: string; values: Record<string, string> } | null = null;
  card: ShownCard | null = null;
  local: { itemId: string; field: string; value: unknown } | null = null;
  busy: string | null = null;
  confirmDelete = false;
  confirmKeep = false;
  /** Cards other screens append after the type card, in order. */
  readonly cards: DetailCard[] = [];
  /** Cards drawn before the type card of a vault item ("Available on"). */
  readonly cardsBefore: DetailCard[] = [];
  private fetching = 0;

  constructor(private readonly host: DetailHost, private readonly wording: Wording) {}

  item(): Item | null { return this.host.selectedItem(); }

  private get answer(): Record<string, unknown> { return this.host.vault.answer as Record<string, unknown>; }
  private get types(): Types { return (this.answer.types ?? null) as Types; }
  private get locked(): boolean { return this.host.lock.status().locked; }

  // ---- choosing ----

  /** Chooses a row: another item clears what the last one had on screen; the code is fetched when it may show. */
  select(id: string): void {
    if (this.host.selected !== id) this.clearShown();
    this.host.selected = id;
    this.host.files.selected(id);
    this.host.redrawApp();
    void this.fetchCode();
  }

  /** Back to the full list. */
  close(): void {
    this.clearShown();
    this.host.selected = null;
    this.host.redrawApp();
  }

  /** Forgets every value on screen and the confirmations. */
  clearShown(): void {
    this.forgetCode();
    this.codeError = null;
    this.hideIdentityValues();
    this.hideCardValues();
    this.local = null;
    this.confirmDelete = false;
    this.confirmKeep = false;
  }

  /** On lock: the values on screen go, the confirmations stay. */
  locked_(): void {
    this.forgetCode();
    this.hideIdentityValues();
    this.hideCardValues();
    this.local = null;
  }

  // ---- the one-time code ----

  mayShowCode(item: Item | null = this.item()): boolean {
    const h = this.host;
    return !!item && !isUseOnly(item) && (item.copyable ?? []).includes('totp') && h.section === 'vidor' && h.visible && !h.cover &&
      !this.locked && !h.doc.hidden;
  }

  private forgetCode(): void {
    this.code = null;
    this.host.shown.release('code');
  }

  async fetchCode(): Promise<void> {
    const item = this.item();
    const client = this.host.vault.client;
    const session = this.host.lock.peek();
    if (!item || !client || !session || !this.mayShowCode(item) || this.fetching !== 0) return;
    const mine = ++this.fetching;
    try {
      const vaultId = item.vidor?.kind === 'organization' ? item.vidor.vidor_id ?? null : null;
      const answer = await client.code(session, item.id, vaultId) as { value?: unknown; valid_for_seconds?: unknown } | null;
      if (mine !== this.fetching) return;
      if (this.host.selected !== item.id || !this.mayShowCode(item)) return;
      if (!answer || typeof answer.value !== 'string') throw new Error('This item holds no code.');
      const v = answer.valid_for_seconds;
      const seconds = typeof v === 'number' && Number.isFinite(v) ? Math.max(1, v) : 30;
      this.code = { itemId: item.id, value: answer.value, countdown: new Countdown(seconds, this.host.now) };
      this.codeError = null;
      this.host.shown.hold('code');
    } catch (e) {
      if (mine === this.fetching && this.host.selected === item.id) this.codeError = this.wording(e, 'The code');
    } finally {
      if (mine === this.fetching) this.fetching = 0;
    }
    if (this.host.selected === item.id) this.host.drawDetail();
  }

  async showCode(): Promise<void> {
    const item = this.item();
    if (!item) return;
    if (isUseOnly(item)) { this.host.showToast({ text: USE_ONLY_TEXT, tone: 'warn' }, 5); return; }
    if (this.locked && !(await this.host.unlockVidor('copy'))) return;
    this.host.selected = item.id;
    await this.fetchCode();
  }

  // ---- copies ----

  private copyRules(): CopyRules {
    return { isUseOnly: (i) => isUseOnly(i as Item), userName: (i) => usernameOf(i as Item) ?? null };
  }

  private copyFailed(e: unknown): void {
    this.host.showToast({ text: this.wording(e), tone: 'warn' }, 6);
  }

  /** Copies one secret field of the open item. */
  async copy(field: string): Promise<void> {
    const item = this.item();
    if (!item) return;
    const h = this.host;
    if (isUseOnly(item)) { h.showToast({ text: USE_ONLY_TEXT, tone: 'warn' }, 5); return; }
    try {
      if (isDeviceOnly(item)) {
        if (this.locked && !(await h.unlockVidor('copy'))) return;
        const value = await h.bridge.localItemReveal(item.id, field);
        if (typeof value !== 'string') throw new Error(`This item holds no ${fieldWord(field)}.`);
        await h.bridge.clipboardCopySecret(value, CLIPBOARD_CLEAR_SECONDS);
        h.showClipboardToast(fieldWord(field));
      } else if (field === 'totp' && this.code?.itemId === item.id && !this.code.countdown.over()) {
        await h.bridge.clipboardCopySecret(this.code.value, CLIPBOARD_CLEAR_SECONDS);
        h.showClipboardToast('code');
      } else {
        const client = h.vault.client;
        if (!client) return;
        const run = () => copyField(client, h.bridge, () => h.lock.current(), item, field, this.copyRules());
        try {
          await run();
        } catch (e) {
          if ((e as { code?: unknown })?.code !== 'locked') throw e;
          if (!(await h.unlockVidor('copy'))) return;
          await run();
        }
        h.showClipboardToast(fieldWord(field));
      }
    } catch (e) {
      this.copyFailed(e);
    }
    h.redrawApp();
  }

  /** Copies a value already on screen (identity values, addresses, public keys, device logins). */
  async copyValue(value: string, label: string): Promise<void> {
    const item = this.item();
    if (!item) return;
    if (isUseOnly(item)) { this.host.showToast({ text: USE_ONLY_TEXT, tone: 'warn' }, 5); return; }
    try {
      await this.host.bridge.clipboardCopySecret(value, CLIPBOARD_CLEAR_SECONDS);
      this.host.showClipboardToast(label.toLowerCase());
    } catch (e) {
      this.copyFailed(e);
    }
  }

  // ---- identity ----

  async showIdentity(): Promise<void> {
    const item = this.item();
    const client = this.host.vault.client;
    if (!item || !client || isUseOnly(item)) return;
    if (this.locked && !(await this.host.unlockVidor('copy'))) return;
    const session = this.host.lock.current();
    if (!session) return;
    this.busy = 'identity';
    this.host.drawDetail();
    try {
      const vaultId = item.vidor?.kind === 'organization' ? item.vidor.vidor_id ?? null : null;
      const values: Record<string, string> = {};
      for (const field of identityFields(item, this.types)) {
        const answer = await client.revealField(session, item.id, field, vaultId) as { value?: unknown } | null;
        if (typeof answer?.value === 'string') values[field] = answer.value;
      }
      if (this.host.selected === item.id && !this.locked) {
        this.identity = { itemId: item.id, values };
        this.host.shown.hold('identity');
      }
    } catch (e) {
      this.host.showToast({ text: this.wording(e, 'Identity details'), tone: 'warn' }, 6);
    } finally {
      this.busy = null;
    }
    this.host.drawDetail();
  }

  private hideIdentityValues(): void {
    this.identity = null;
    this.host.shown.release('identity');
  }

  hideIdentity(): void {
    this.hideIdentityValues();
    this.local = null;
    this.host.drawDetail();
  }

  // ---- cards: the phone is asked every time ----

  private cardSeconds(): number {
    const reveal = this.answer.card_reveal as { shown_seconds?: unknown } | undefined;
    const s = reveal?.shown_seconds;
    return typeof s === 'number' && Number.isFinite(s) && s > 0 ? s : 60;
  }

  private async askCard(title: string, why: string, fields: readonly string[]) {
    const item = this.item();
    const client = this.host.vault.client;
    if (!item || !client || isUseOnly(item)) return null;
    if (this.locked && !(await this.host.unlockVidor('copy'))) return null;
    const session = this.host.lock.current();
    if (!session) return null;
    const answer = await this.host.askOnPhone(`${title} — ${item.title}`, why,
      (control) => revealCardWithPhone(client, session, item.id, fields, { ...control, defaultSeconds: this.cardSeconds() }));
    return answer ? { item, answer } : null;
  }

  async showCard(): Promise<void> {
    const got = await this.askCard('Show card details', 'Card details ask every time — even while your vault is unlocked.', CARD_FIELDS);
    if (!got || this.host.selected !== got.item.id || this.locked) return;
    const seconds = Math.max(1, got.answer.shown_for_seconds);
    this.card = { itemId: got.item.id, values: got.answer.values, countdown: new Countdown(seconds, this.host.now) };
    this.host.shown.holdFor('card', seconds);
    this.host.drawDetail();
  }

  private hideCardValues(): void {
    this.card = null;
    this.host.shown.release('card');
  }

  hideCard(): void {
    this.hideCardValues();
    this.host.drawDetail();
  }

  async copyCardNumber(): Promise<void> {
    const got = await this.askCard('Copy the card number', 'Copying a card number asks every time.', ['number']);
    if (!got) return;
    const number = got.answer.values.number;
    try {
      if (typeof number !== 'string') throw new Error('This item holds no card number.');
      await this.host.bridge.clipboardCopySecret(number, CLIPBOARD_CLEAR_SECONDS);
      this.host.showClipboardToast('card number');
    } catch (e) {
      this.copyFailed(e);
    }
  }

  // ---- device-only secrets ----

  async showLocal(field: string): Promise<void> {
    const item = this.item();
    if (!item || !isDeviceOnly(item)) return;
    if (this.locked && !(await this.host.unlockVidor('copy'))) return;
    try {
      const value = await this.host.bridge.localItemReveal(item.id, field);
      if (this.host.selected !== item.id || this.locked) return;
      this.local = { itemId: item.id, field, value };
      this.host.shown.hold('identity');
    } catch (e) {
      this.copyFailed(e);
    }
    this.host.drawDetail();
  }

  // ---- favourite, delete, console pages ----

  async favourite(): Promise<void> {
    const item = this.item();
    const client = this.host.vault.client;
    if (!item || !client || isUseOnly(item) || item.profile?.kind === 'shared') return;
    const want = item.favourite !== true;
    try {
      const answer = await client.setFavourite(item.id, want) as { favourite?: unknown } | null;
      const favourite = typeof answer?.favourite === 'boolean' ? answer.favourite : want;
      // A new item object, not a changed one: the list keeps rows by their item.
      const vault = this.host.vault;
      vault.answer = { ...vault.answer, items: vault.answer.items.map((i) => ((i as Item)?.id === item.id ? { ...(i as Item), favourite } : i)) };
    } catch (e) {
      this.host.showToast({ text: this.wording(e, 'Favourites'), tone: 'warn' }, 5);
    }
    this.host.redrawApp();
  }

  private openConsole(path: string): void {
    void this.host.bridge.openExportPage(this.host.tier.console.replace(/\/+$/, '') + path)
      .catch((e) => this.host.showToast({ text: this.wording(e), tone: 'warn' }, 6));
  }

  // ---- the one-second timer ----

  /** Ends a shown card when its time is over and keeps the code fresh. */
  tick(): void {
    if (this.card) {
      if (this.card.countdown.over() || this.host.selected !== this.card.itemId) {
        this.hideCardValues();
        this.host.drawDetail();
      } else {
        const left = this.host.doc.querySelector('[data-cardleft]');
        if (left) left.textContent = remainingText(this.card.countdown.left());
      }
    }
    if (this.code) {
      const item = this.item();
      if (this.code.countdown.over() || this.code.itemId !== item?.id || !this.mayShowCode(item)) {
        this.forgetCode();
        this.host.drawDetail();
        void this.fetchCode();
      } else {
        // Only the ring moves: a redraw would take the focus off the code's buttons.
        const ring = this.host.doc.querySelector('.detail .cring');
        if (ring) ring.replaceWith(codeRing(this.code.countdown.left(), this.code.countdown.seconds));
        else this.host.drawDetail();
      }
    }
  }

  // ---- drawing ----

  view(item: Item): DetailView {
    const answer = this.answer;
    const period = readUnlockPeriod(answer.unlock_period);
    const minutes = windowMinutes(answer.window_seconds as number | undefined);
    const mine = <T extends { itemId: string }>(x: T | null) => (x && x.itemId === item.id ? x : null);
    const code = mine(this.code);
    const card = mine(this.card);
    const bridge = this.host.bridge as unknown as Record<string, unknown>;
    const files = this.host.files;
    return {
      item, types: this.types, answer, locked: this.locked, unlockWords: nextUnlockText(period, minutes), busy: this.busy ?? files.busy,
      code: code ? { value: code.value, left: code.countdown.left(), total: code.countdown.seconds } : null,
      codeError: this.codeError,
      identity: mine(this.identity)?.values ?? null,
      card: card ? { values: card.values, left: card.countdown.left() } : null,
      local: mine(this.local),
      confirmDelete: this.confirmDelete, confirmKeep: this.confirmKeep,
      keepBlocked: files.keepHereBlocked(item),
      moveBlocked: files.moveBlocked(item),
      offers: {
        deviceCommands: files.keepHereOffered(item),
        sendToServer: typeof bridge.secretSendToServer === 'function' && !isDeviceOnly(item),
        shareWithAgents: !isDeviceOnly(item) && (this.host.agentSharing
          ? this.host.agentSharing() : Array.isArray(answer.agent_grants) && answer.agent_grants.length > 0),
      },
      before: this.cardsBefore.map((c) => c(item)),
      after: this.cards.map((c) => c(item)),
    };
  }

  actions(item: Item): DetailActions {
    const h = this.host;
    return {
      edit: () => h.openEditor(item),
      sendToServer: h.sendToServer ? () => h.sendToServer!(item) : undefined,
      shareWithAgents: h.shareWithAgent ? () => h.shareWithAgent!(item) : undefined,
      moveToSync: () => void h.files.moveToSync(item),
      moveToDevice: () => { this.confirmKeep = false; void h.files.keepOnlyHere(item); },
      trash: () => {
        const confirmed = this.confirmDelete;
        this.confirmDelete = false;
        h.deleteItem(item, confirmed);
      },
      confirmDelete: (on) => { this.confirmDelete = on; h.drawDetail(); },
      confirmMove: (on) => { this.confirmKeep = on; h.drawDetail(); },
      showLocal: (f) => void this.showLocal(f),
      copy: (f) => void this.copy(f),
      showCode: () => void this.showCode(),
      favourite: () => void this.favourite(),
      showIdentity: () => void this.showIdentity(),
      hideIdentity: () => this.hideIdentity(),
      copyValue: (value, label) => void this.copyValue(value, label),
      showCard: () => void this.showCard(),
      hideCard: () => this.hideCard(),
      copyCardNumber: () => void this.copyCardNumber(),
      share: () => this.openConsole(itemPagePath(item, 'share')),
      trail: () => this.openConsole(itemPagePath(item, 'log')),
      history: () => this.openConsole(itemVaultPath(item)),
      openSite: (url) => void h.bridge.openExportPage(url).catch((e) => h.showToast({ text: this.wording(e), tone: 'warn' }, 6)),
    };
  }

  /** Draws the open item into the detail element; false when no item is open. */
  draw(host: HTMLElement): boolean {
    const item = this.item();
    if (!item) return false;
    item_detail(host, this.view(item), this.actions(item));
    return true;
  }
}
