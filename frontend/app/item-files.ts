// Where an item and its files live, as the detail shows it: the files of an
// item kept on this computer, the files of a vault item with the copies kept
// here, the devices a vault item is available on, and the two moves between
// the vault and this computer. The state is kept here and drawn by
// screens/item-files.ts and screens/available-on.ts; everything the window
// owns (the server client, the lock, the phone sheet, toasts, reads) is
// reached through the host.
import type { Controller } from './controller';
import { errorText } from './controller';
import { STORE_CVV_WHY } from './vault-editor';
import type { DesktopClient } from '../logic/desktop';
import {
  FILES_CANNOT_COPY, MAX_FILE_BYTES, NotMovableHere, addDeviceFiles, attachmentLimits, attachmentsOf, checkMovableToDevice, chosenKeys,
  copyFilesHere, deviceKey, fileContent, devicesPayload, dropsThisComputer, fileStoreName, isDeviceOnly, isShared, itemDevicesOf, maxFileBytes,
  moveBlocked, moveToDevice, moveToVidor, moveToVidorWithFiles, profileOf, readItemDevices, syncCopies,
  type Item, type ItemDevicesAnswer,
} from '../logic/items';
import type { NativeBridge } from '../logic/native';
import { available_on } from '../screens/available-on';
import { device_files, server_files } from '../screens/item-files';
import { approvalText, cancellableClient, downloadWithPhone, withCancel, type ApprovalControl } from '../logic/server';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export const LOCKED_OPEN = 'Unlock your vault to open this file.';
export const DOWNLOAD_WHY = 'Opening a file from your vault asks your phone, even while your vault is unlocked.';

export type Busy = 'files' | 'move' | null;
export type Tone = 'ok' | 'warn' | null;

/** A file picked in the window or dropped on it: what `local-files-dropped` carries. */
export interface PickedFile { token: string; name: string; size: number }

export interface Attachment { id: string; file_name: string; size_bytes: number }

export interface FilesPanel {
  itemId: string;
  phase: 'loading' | 'open' | 'error';
  list: Attachment[];
  error: string | null;
  confirmRemove: string | null;
  /** Attachment identifiers that have a copy on this computer. */
  copies: string[];
}

export interface DevicesChooser {
  itemId: string;
  phase: 'loading' | 'open' | 'confirm' | 'saving';
  answer: ItemDevicesAnswer | null;
  mode: 'all' | 'chosen';
  picked: string[];
  error: string | null;
}

/** What the window lends this section. */
export interface FilesHost {
  bridge: NativeBridge;
  client(): DesktopClient | null;
  /** The vault answer (its `settings`, `item_devices_enabled`). */
  answer(): Record<string, unknown>;
  /** The held vault session, or null while locked. */
  session(): string | null;
  locked(): boolean;
  /** Unlocks with the phone; false when refused or cancelled. */
  unlock(): Promise<boolean>;
  /** Tells the native side until when the vault counts as unlocked. */
  reportLock(): void;
  askOnPhone<T>(title: string, why: string, run: (control: ApprovalControl & { signal: AbortSignal }) => Promise<T>): Promise<T | null>;
  toast(text: string, tone: Tone, seconds: number): void;
  errorText(error: unknown, subject?: string): string;
  /** The keep-copies setting. */
  keepCopies(): string[];
  setKeepCopy(itemId: string, on: boolean): void;
  /** This computer's device id, from the saved pairing. */
  deviceId(): string;
  /** Reads the vault, this computer's items and drops stale copies. */
  readEverything(): Promise<void>;
  readDeviceItems(): Promise<void>;
  select(itemId: string | null): void;
  redraw(): void;
  /** Whether the detail is busy with something of its own (a reveal, a trash). */
  detailBusy?(): boolean;
  /** The computer's name for "Only on this device (…)". */
  computerName(): string;
}

function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  return e instanceof Error ? e.message : String(e);
}

/** Reads the picked files of a `local-files-dropped` payload; anything else is left out. */
export function pickedFiles(payload: unknown): PickedFile[] {
  if (!Array.isArray(payload)) return [];
  return payload.filter((p): p is PickedFile => isObject(p) && typeof p.token === 'string' && p.token !== '' &&
    typeof p.name === 'string' && typeof p.size === 'number' && Number.isFinite(p.size));
}

export class ItemFiles {
  busy: Busy = null;
  /** The device files of the selected device-only item. */
  deviceConfirm: string | null = null;
  deviceError: string | null = null;
  panel: FilesPanel | null = null;
  chooser: DevicesChooser | null = null;
  private forItem: string | null = null;
  private panelRun = 0;

  constructor(private readonly host: FilesHost) {}

  private get settings(): unknown { return this.host.answer().settings; }

  private setBusy(word: Busy): void {
    this.busy = word;
    this.host.redraw();
  }

  /** Another item was chosen: its confirmations, errors and the chooser start afresh. */
  selected(itemId: string | null): void {
    if (itemId === this.forItem) return;
    const first = this.forItem === null;
    this.forItem = itemId;
    if (first) return;
    this.deviceConfirm = null;
    this.deviceError = null;
    this.chooser = null;
    // Coming back to an item reads its files again.
    if (this.panel && this.panel.itemId !== itemId) this.panel = null;
  }

  // ---- what may be shown ----

  /** Whether device files can be added here (the commands exist). */
  canAddDeviceFiles(): boolean {
    const b = this.host.bridge as unknown as Record<string, unknown>;
    return ['localFileAdd', 'localFilePick', 'localItemSave'].every((m) => typeof b[m] === 'function');
  }

  private has(method: keyof NativeBridge): boolean {
    return typeof (this.host.bridge as unknown as Record<string, unknown>)[method as string] === 'function';
  }

  /** The vault files panel is for personal, unshared items the person owns, when the vault takes attachments. */
  panelEligible(item: Item): boolean {
    if (isDeviceOnly(item) || isShared(item) || profileOf(item).kind !== 'personal') return false;
    const kind = item.vidor?.kind;
    if (kind !== undefined && kind !== 'personal') return false;
    if (item.permission !== undefined && item.permission !== 'owner') return false;
    return attachmentLimits(this.settings) !== null;
  }

  place(): string { return fileStoreName(this.settings); }
  keeps(itemId: string): boolean { return this.host.keepCopies().includes(itemId); }
  canKeepCopy(): boolean { return this.has('localCachePut'); }
  canAddServerFile(): boolean { return this.has('localFilePick') && this.has('localFileTake'); }

  /** Why moving a device-only item into the vault is blocked, or null. */
  moveBlocked(item: Item): string | null { return moveBlocked(item, this.settings); }

  /** Why keeping a vault item only here is blocked, or null. */
  keepHereBlocked(item: Item): string | null {
    if ((item.attachment_count ?? 0) <= 0) return null;
    return attachmentLimits(this.settings) && this.has('localFileAddBytes') ? null : FILES_CANNOT_COPY;
  }

  /** The label of the move button of a device-only item. */
  moveLabel(item: Item): string {
    return item.item_type === 'document' || (item.files?.length ?? 0) > 0 ? 'Move to File Manager' : 'Move to Sync';
  }

  /** Whether "Keep only on this computer" is offered for a vault item. */
  keepHereOffered(item: Item): boolean {
    const kind = item.vidor?.kind;
    return !isDeviceOnly(item) && !isShared(item) && (kind === undefined || kind === 'personal') && this.has('localItemSave');
  }

  // ---- device files (items kept only on this computer) ----

  async addDeviceFiles(item: Item, picked: readonly PickedFile[]): Promise<void> {
    if (picked.length === 0) return;
    this.deviceError = null;
    this.setBusy('files');
    try {
      const { summary, failures } = await addDeviceFiles(item.id, picked, (id, token) => this.host.bridge.localFileAdd(id, token));
      this.deviceError = failures.length ? failures.map((f) => `${f.name}: ${f.error}`).join(' ') : null;
      if (summary) this.host.toast('Added on this computer only.', 'ok', 4);
      await this.host.readDeviceItems();
    } finally {
      this.setBusy(null);
    }
  }

  /** "Add a file": this build answers that a file is dragged in instead, which becomes the error line. */
  async pickDeviceFile(): Promise<void> {
    try {
      await this.host.bridge.localFilePick();
    } catch (e) {
      this.deviceError = failureText(e);
      this.host.redraw();
    }
  }

  async openDeviceFile(item: Item, fileId: string): Promise<void> {
    this.deviceError = null;
    if (!(await this.unlockToOpen())) {
      this.deviceError = LOCKED_OPEN;
      this.host.redraw();
      return;
    }
    try {
      this.host.reportLock();
      await this.host.bridge.localFileOpen(item.id, fileId);
    } catch (e) {
      this.deviceError = failureText(e);
    }
    this.host.redraw();
  }

  confirmRemoveDeviceFile(fileId: string | null): void {
    this.deviceConfirm = fileId;
    this.host.redraw();
  }

  async removeDeviceFile(item: Item, fileId: string): Promise<void> {
    this.deviceConfirm = null;
    this.deviceError = null;
    this.setBusy('files');
    try {
      await this.host.bridge.localFileRemove(item.id, fileId);
      this.host.toast('Removed from this computer.', null, 4);
    } catch (e) {
      this.deviceError = failureText(e);
    }
    try { await this.host.readDeviceItems(); } finally { this.setBusy(null); }
  }

  // ---- the vault files panel ----

  /** Called as the detail draws an eligible item: loads the panel when it belongs to another item. */
  panelFor(item: Item): FilesPanel | null {
    if (!this.panelEligible(item)) return null;
    // Drawn as it loads: the detail being drawn shows the loading panel.
    if (this.panel?.itemId !== item.id) void this.loadPanel(item, false);
    return this.panel;
  }

  async loadPanel(item: Item, redraw = true): Promise<void> {
    const run = ++this.panelRun;
    const before = this.panel?.itemId === item.id ? this.panel : null;
    this.panel = {
      itemId: item.id, phase: 'loading', list: before?.list ?? [], error: null, confirmRemove: null, copies: before?.copies ?? [],
    };
    if (redraw) this.host.redraw();
    const client = this.host.client();
    try {
      if (!client) throw new Error('This computer is not connected.');
      const list = attachmentsOf({ attachments: await client.itemFiles(item.id) });
      const keep = this.keeps(item.id) ? list.map((a) => a.id) : [];
      const cached = await this.host.bridge.localCacheEvict(item.id, keep);
      if (run !== this.panelRun || this.panel?.itemId !== item.id) return;
      this.panel = { ...this.panel, phase: 'open', list, copies: copiesOf(cached, item.id) };
    } catch (e) {
      if (run !== this.panelRun || this.panel?.itemId !== item.id) return;
      this.panel = { ...this.panel, phase: 'error', error: this.host.errorText(e, 'Files') };
    }
    this.host.redraw();
  }

  private panelError(item: Item, error: string | null): void {
    if (this.panel?.itemId === item.id) this.panel = { ...this.panel, error };
  }

  async openServerFile(item: Item, a: Attachment): Promise<void> {
    this.panelError(item, null);
    const copy = this.panel?.itemId === item.id && this.panel.copies.includes(a.id);
    try {
      if (copy) {
        if (!(await this.unlockToOpen())) throw new Error(LOCKED_OPEN);
        this.host.reportLock();
        await this.host.bridge.localCacheOpen(item.id, a.id);
      } else {
        const got = await this.download(item, [a.id], `Open ${a.file_name}`);
        if (got === null) return;
        const file = got[0];
        this.host.reportLock();
        await this.host.bridge.localOpenBytes(text(file?.file_name) || a.file_name, text(file?.content_base64));
        if (this.keeps(item.id) && this.canKeepCopy()) {
          await this.host.bridge.localCachePut(item.id, a.id, a.file_name, text(file?.content_base64));
          if (this.panel?.itemId === item.id && !this.panel.copies.includes(a.id)) {
            this.panel = { ...this.panel, copies: [...this.panel.copies, a.id] };
          }
        }
      }
    } catch (e) {
      this.panelError(item, this.host.errorText(e));
    }
    this.host.redraw();
  }

  /** Downloads attachments through one phone approval; null when cancelled or the unlock was refused. */
  private async download(item: Item, ids: string[], title: string): Promise<any[] | null> {
    if (!(await this.host.unlock())) return null;
    const client = this.host.client();
    if (!client) throw new Error('This computer is not connected.');
    const session = this.heldSession();
    return this.host.askOnPhone(title, DOWNLOAD_WHY, (control) => downloadWithPhone(client, session, item.id, ids, control));
  }

  async pickServerFile(item: Item): Promise<void> {
    try {
      await this.host.bridge.localFilePick();
    } catch (e) {
      this.panelError(item, failureText(e));
      this.host.redraw();
    }
  }

  /**
   * Attaches picked files to a vault item (from the panel, a drop on it, or a
   * form that was just saved). Answers the failures, each as the file name and
   * the worded error in parentheses.
   */
  async attachPicked(item: { id: string; item_type: string }, picked: readonly PickedFile[], wantCopy: boolean): Promise<string[]> {
    const max = maxFileBytes(this.settings, item.item_type);
    const client = this.host.client();
    const session = this.host.session();
    const failures: string[] = [];
    if (max === null || !client || !session || !this.has('localFileTake')) {
      return picked.map((f) => f.name);
    }
    for (const f of picked) {
      try {
        // The bytes go on as they are: to the server's body and to the copy kept here.
        const content = await this.host.bridge.localFileTakeBytes(f.token, max);
        const name = text(content.name) || f.name;
        const bytes = fileContent(content.content);
        const attached = await client.attachFile(session, item.id, name, bytes);
        if (wantCopy && this.canKeepCopy()) {
          await this.host.bridge.localCachePut(item.id, attached.id, attached.file_name, bytes);
        }
      } catch (e) {
        failures.push(`${f.name} (${this.host.errorText(e)})`);
      }
    }
    if (wantCopy) this.host.setKeepCopy(item.id, true);
    return failures;
  }

  /** Files dropped or picked for the vault item whose panel is open. */
  async addServerFiles(item: Item, picked: readonly PickedFile[]): Promise<void> {
    if (picked.length === 0) return;
    this.panelError(item, null);
    if (!(await this.host.unlock())) return;
    this.setBusy('files');
    try {
      const failures = await this.attachPicked(item, picked, this.keeps(item.id));
      await this.host.readEverything();
      await this.loadPanel(item);
      this.panelError(item, failures.length ? failures.join(' ') : null);
    } finally {
      this.setBusy(null);
    }
  }

  confirmRemoveServerFile(item: Item, attachmentId: string | null): void {
    if (this.panel?.itemId !== item.id) return;
    this.panel = { ...this.panel, confirmRemove: attachmentId };
    this.host.redraw();
  }

  async removeServerFile(item: Item, attachmentId: string): Promise<void> {
    if (this.panel?.itemId === item.id) this.panel = { ...this.panel, confirmRemove: null, error: null };
    if (!(await this.host.unlock())) { this.host.redraw(); return; }
    this.setBusy('files');
    let error: string | null = null;
    try {
      const client = this.host.client();
      if (!client) throw new Error('This computer is not connected.');
      await client.removeFile(this.heldSession(), item.id, attachmentId);
      this.host.toast('Removed from your vault.', null, 4);
    } catch (e) {
      error = this.host.errorText(e);
    }
    try {
      await this.host.readEverything();
      await this.loadPanel(item);
      if (error) this.panelError(item, error);
    } finally {
      this.setBusy(null);
    }
  }

  /** The keep-copy switch. */
  async keepCopy(item: Item, on: boolean): Promise<void> {
    const panel = this.panel?.itemId === item.id ? this.panel : null;
    if (!panel || panel.phase !== 'open') return;
    if (!on) {
      this.host.setKeepCopy(item.id, false);
      try {
        const left = await this.host.bridge.localCacheEvict(item.id, []);
        this.panel = { ...panel, copies: copiesOf(left, item.id) };
      } catch (e) {
        this.panel = { ...panel, error: this.host.errorText(e) };
      }
      this.host.redraw();
      return;
    }
    this.host.setKeepCopy(item.id, true);
    this.setBusy('files');
    try {
      const missing = panel.list.filter((a) => !panel.copies.includes(a.id));
      const got = missing.length ? await this.download(item, missing.map((a) => a.id), `Keep a copy — ${item.title}`) : [];
      if (got === null) {
        this.host.setKeepCopy(item.id, false);
        return;
      }
      const contents = new Map(got.filter(isObject).map((g) => [text(g.attachment_id), text(g.content_base64)]));
      const list = await syncCopies(item.id, panel.list, panel.copies.map((id) => ({ attachment_id: id })), {
        evict: (id, keep) => this.host.bridge.localCacheEvict(id, keep) as Promise<any[]>,
        fetch: async (a) => {
          const c = contents.get(a.id);
          if (!c) throw new Error('did not arrive');
          return c;
        },
        put: (id, aid, name, content) => this.host.bridge.localCachePut(id, aid, name, content),
      });
      if (this.panel?.itemId === item.id) this.panel = { ...this.panel, copies: copiesOf(list, item.id) };
    } catch (e) {
      this.panelError(item, this.host.errorText(e));
    } finally {
      this.setBusy(null);
    }
  }

  // ---- "Available on" ----

  /** Whether the chooser may be opened for this item. */
  devicesOffered(): boolean { return this.host.answer().item_devices_enabled === true; }

  async chooseDevices(item: Item): Promise<void> {
    const client = this.host.client();
    if (!client) return;
    this.selected(item.id);
    const chooser: DevicesChooser = { itemId: item.id, phase: 'loading', answer: null, mode: 'all', picked: [], error: null };
    this.chooser = chooser;
    this.host.redraw();
    try {
      const answer = readItemDevices(await client.itemDevices(item.id));
      if (!answer) throw new Error('Your devices could not be read. Try again.');
      if (this.chooser !== chooser) return;
      this.chooser = {
        ...chooser, phase: 'open', answer, mode: answer.devices === 'all' ? 'all' : 'chosen',
        picked: answer.devices === 'all' ? [] : answer.registered.filter((d) => chosenKeys(answer).includes(deviceKey(d))).map(deviceKey),
      };
    } catch (e) {
      if (this.chooser !== chooser) return;
      this.chooser = null;
      this.host.toast(this.host.errorText(e, 'Choosing devices'), 'warn', 6);
    }
    this.host.redraw();
  }

  devicesMode(mode: 'all' | 'chosen'): void {
    if (!this.chooser || this.chooser.phase !== 'open') return;
    this.chooser = { ...this.chooser, mode, error: null };
    this.host.redraw();
  }

  devicesToggle(key: string, on: boolean): void {
    const c = this.chooser;
    if (!c || c.phase !== 'open') return;
    const picked = c.picked.filter((k) => k !== key);
    if (on) picked.push(key);
    this.chooser = { ...c, picked, error: null };
    this.host.redraw();
  }

  /** The choice the chooser would save: "all", the picked devices, or null when that is empty. */
  chooserPayload(): 'all' | { kind: string; id: string }[] | null {
    const c = this.chooser;
    if (!c?.answer) return null;
    return devicesPayload(c.answer, c.mode === 'all' ? 'all' : c.picked);
  }

  /** Whether Save may be pressed: the new choice is not empty and differs from the current one. */
  chooserChanged(): boolean {
    const c = this.chooser;
    const payload = this.chooserPayload();
    if (!c?.answer || payload === null) return false;
    const keys = (d: 'all' | { kind: string; id: string }[]) => (d === 'all' ? 'all' : d.map(deviceKey).sort().join('\n'));
    return keys(payload) !== keys(c.answer.devices);
  }

  async devicesSave(item: Item, confirmed = false): Promise<void> {
    const c = this.chooser;
    const client = this.host.client();
    const payload = this.chooserPayload();
    if (!c || !client || payload === null || (c.phase !== 'open' && c.phase !== 'confirm')) return;
    const leaves = dropsThisComputer(payload, this.host.deviceId());
    if (leaves && !confirmed) {
      this.chooser = { ...c, phase: 'confirm' };
      this.host.redraw();
      return;
    }
    this.chooser = { ...c, phase: 'saving', error: null };
    this.host.redraw();
    if (!(await this.host.unlock())) {
      if (this.chooser?.itemId === c.itemId) this.chooser = { ...this.chooser, phase: 'open' };
      this.host.redraw();
      return;
    }
    try {
      await client.chooseItemDevices(this.heldSession(), item.id, payload);
      this.chooser = null;
      await this.host.readEverything();
      this.host.toast(leaves ? 'Saved. This computer no longer lists it; your vault on the web keeps it.' : 'Saved.', 'ok', 6);
    } catch (e) {
      if (this.chooser) this.chooser = { ...this.chooser, phase: 'open', error: this.host.errorText(e, 'Choosing devices') };
    }
    this.host.redraw();
  }

  devicesCancel(): void {
    const c = this.chooser;
    if (!c || c.phase === 'saving') return;
    this.chooser = c.phase === 'confirm' ? { ...c, phase: 'open' } : null;
    this.host.redraw();
  }

  // ---- moves ----

  /** "Move to Sync" / "Move to File Manager": a device-only item into the vault. */
  moveToSync(item: Item): Promise<void> {
    return this.moving(this.moveBlocked(item), 8, 6, (e) => this.host.errorText(e), async (client, session) => {
      const withFiles = (item.files?.length ?? 0) > 0 && this.has('localFileExport');
      const base = {
        open: (id: string) => this.host.bridge.localItemOpen(id),
        create: (fields: { item_type: string; title: string; fields: Record<string, unknown> }) => this.createVaultItem(client, session, fields),
        deleteLocal: (id: string) => this.host.bridge.localItemDelete(id),
      };
      const created = withFiles
        ? await moveToVidorWithFiles(item, {
          ...base,
          maxBytes: maxFileBytes(this.settings, item.item_type) ?? MAX_FILE_BYTES,
          exportFile: async (id, fileId, max) => {
            const c = await this.host.bridge.localFileExportBytes(id, fileId, max);
            return { content: fileContent(c.content), size: typeof c.size === 'number' ? c.size : -1 };
          },
          attach: (id, name, content) => client.attachFile(session, id, name, content),
          trash: (id) => client.trashItem(session, id),
        })
        : await moveToVidor(item, base);
      if (created === null) return;
      const id = text(created?.id) || text(created?.item?.id);
      await this.host.readEverything();
      this.host.select(id || null);
      this.host.toast(withFiles
        ? 'Moved to File Manager: it and its files are in your vault now, and no longer only on this computer.'
        : 'Moved to Sync: it is in your vault now, and no longer only on this computer.', 'ok', 6);
    });
  }

  /** A move: refused with its toast when blocked; else unlocked, busy with `move`, and any failure toasted. */
  private async moving(blocked: string | null, blockedSeconds: number, failSeconds: number, word: (e: unknown) => string,
    run: (client: DesktopClient, session: string) => Promise<void>): Promise<void> {
    if (blocked) { this.host.toast(blocked, 'warn', blockedSeconds); return; }
    const client = this.host.client();
    if (!client || this.busy) return;
    if (!(await this.host.unlock())) return;
    this.setBusy('move');
    try {
      await run(client, this.heldSession());
    } catch (e) {
      this.host.toast(word(e), 'warn', failSeconds);
    } finally {
      this.setBusy(null);
    }
  }

  private heldSession(): string {
    const session = this.host.session();
    if (!session) throw new Error('Unlock your vault first.');
    return session;
  }

  /** Creates the vault item; a card's security code is stored only after the phone approves. */
  private async createVaultItem(client: DesktopClient, session: string, item: { item_type: string; title: string; fields: Record<string, unknown> }): Promise<any | null> {
    const body: Record<string, unknown> = { ...item };
    const cvv = item.item_type === 'payment_card' && item.fields.cvv !== undefined && item.fields.cvv !== '';
    if (cvv) body.confirm_store_cvv = true;
    const first = await client.createItem(session, body);
    if (!isObject(first) || (first.approval_required !== true && first.approval_id === undefined) || isObject(first.item)) return first;
    return this.host.askOnPhone(`Store the security code — ${item.title}`, STORE_CVV_WHY, async (control) => {
      const shown = approvalText(first);
      control.show(shown.number, shown.text);
      return withCancel(cancellableClient(client, control.signal).createItem(session, body, first.approval_id), control.signal);
    });
  }

  /** "Keep only on this computer": a vault item out of the vault onto this computer. */
  keepOnlyHere(item: Item): Promise<void> {
    const word = (e: unknown) => (e instanceof NotMovableHere ? e.message : this.host.errorText(e));
    return this.moving(this.keepHereBlocked(item), 9, 9, word, async (client, session) => {
      const vaultId = text(item.vidor?.vidor_id) || null;
      // The files are counted afresh: the vault answer's count may predate a
      // file attached since, which would otherwise be left behind in the trash.
      checkMovableToDevice(item);
      const ids = attachmentLimits(this.settings) ? attachmentsOf({ attachments: await client.itemFiles(item.id) }).map((a) => a.id) : [];
      if (ids.length > 0 && !this.has('localFileAddBytes')) throw new Error(FILES_CANNOT_COPY);
      const counted: Item = { ...item, attachment_count: ids.length };
      const saved = await moveToDevice(counted, {
        reveal: async (field) => {
          const a = await client.revealField(session, item.id, field, vaultId);
          if (!isObject(a) || typeof a.value !== 'string') throw new Error(`The ${field} could not be read from your vault. Nothing was moved.`);
          return a.value;
        },
        save: (local) => this.host.bridge.localItemSave(local),
        trash: () => client.trashItem(session, item.id),
        deleteLocal: (id) => this.host.bridge.localItemDelete(id),
        files: ids.length > 0 ? (local) => copyFilesHere(counted, local, async () => {
          const got = await this.host.askOnPhone(`Keep only on this computer — ${item.title}`, DOWNLOAD_WHY,
            (control) => downloadWithPhone(client, session, item.id, ids, control));
          if (got === null) throw new Error('Cancelled. Nothing was moved.');
          return got.map((g) => ({ file_name: text(g?.file_name), content: text(g?.content_base64), size_bytes: Number(g?.size_bytes) }));
        }, (id, name, content) => this.host.bridge.localFileAddBytes(id, name, content)) : undefined,
      });
      await this.host.readEverything();
      this.host.select(text(saved?.id) || null);
      this.host.toast('Kept only on this computer: it left your vault (restore it from the trash on the web) and your other devices.', 'ok', 7);
    });
  }

  // ---- the views the detail mounts ----

  private isBusy(): boolean { return this.busy !== null || this.host.detailBusy?.() === true; }

  /** The files of a device-only item, after its fields. */
  deviceFilesView(item: Item): HTMLElement {
    this.selected(item.id);
    return device_files({
      item, computer: this.host.computerName(), locked: this.host.locked(), busy: this.isBusy(),
      canAdd: this.canAddDeviceFiles(), confirmRemove: this.deviceConfirm, error: this.deviceError,
    }, {
      add: () => void this.pickDeviceFile(),
      open: (id) => void this.openDeviceFile(item, id),
      confirmRemove: (id) => this.confirmRemoveDeviceFile(id),
      remove: (id) => void this.removeDeviceFile(item, id),
    });
  }

  /** The vault files card of a vault item; null when the item has no files panel. */
  serverFilesView(item: Item): HTMLElement | null {
    this.selected(item.id);
    const panel = this.panelFor(item);
    if (!panel) return null;
    return server_files({
      panel, place: this.place(), keeps: this.keeps(item.id), busy: this.isBusy(), locked: this.host.locked(),
      canAdd: this.canAddServerFile(), canKeepCopy: this.canKeepCopy(),
    }, {
      add: () => void this.pickServerFile(item),
      open: (a) => void this.openServerFile(item, a),
      confirmRemove: (id) => this.confirmRemoveServerFile(item, id),
      remove: (id) => void this.removeServerFile(item, id),
      keepCopy: (on) => void this.keepCopy(item, on),
    });
  }

  /** The "Available on" card of a vault item whose answer carries its devices; else null. */
  availableOnView(item: Item): HTMLElement | null {
    this.selected(item.id);
    const devices = itemDevicesOf(item);
    if (devices === null) return null;
    const chooser = this.chooser?.itemId === item.id ? this.chooser : null;
    return available_on({
      devices, offered: this.devicesOffered(), chooser, deviceId: this.host.deviceId(), canSave: this.chooserChanged(), busy: this.isBusy(),
    }, {
      choose: () => void this.chooseDevices(item),
      mode: (mode) => this.devicesMode(mode),
      toggle: (key, on) => this.devicesToggle(key, on),
      save: () => void this.devicesSave(item),
      confirm: () => void this.devicesSave(item, true),
      cancel: () => this.devicesCancel(),
    });
  }

  // ---- dropped files ----

  /**
   * Files dropped on the window while an item is shown: a device-only item
   * keeps them here; a vault item whose files panel is open attaches them.
   * False when the item takes no files, so the window says where to drop.
   */
  dropped(item: Item | null, payload: unknown): boolean {
    const picked = pickedFiles(payload);
    if (!item || picked.length === 0) return false;
    if (isDeviceOnly(item)) {
      if (!this.canAddDeviceFiles()) return false;
      void this.addDeviceFiles(item, picked);
      return true;
    }
    if (this.panel?.itemId === item.id && this.panel.phase === 'open' && this.panelEligible(item)) {
      void this.addServerFiles(item, picked);
      return true;
    }
    return false;
  }

  /** Unlocks first when locked: false when the person did not unlock. */
  private async unlockToOpen(): Promise<boolean> {
    if (!this.host.locked()) return true;
    return this.host.unlock();
  }
}

function copiesOf(cached: unknown, itemId: string): string[] {
  if (!Array.isArray(cached)) return [];
  return cached.filter((c) => isObject(c) && c.item_id === itemId && typeof c.attachment_id === 'string').map((c) => c.attachment_id);
}

/** The window's side of this section, over the controller's own members. */
export function filesOfController(c: Controller): ItemFiles {
  const host: FilesHost = {
    bridge: c.bridge,
    client: () => c.vault.client,
    answer: () => c.vault.answer,
    session: () => c.lock.current(),
    locked: () => c.lock.status().locked,
    unlock: () => c.unlockVidor(),
    reportLock: () => c.reporter.report(),
    askOnPhone: (title, why, run) => c.askOnPhone(title, why, run),
    toast: (t, tone, seconds) => c.showToast({ text: t, tone }, seconds),
    errorText,
    keepCopies: () => c.settings.keepCopies(),
    setKeepCopy: (id, on) => c.settings.setKeepCopy(id, on),
    deviceId: () => c.vault.pairing?.device_id ?? '',
    computerName: () => c.computerName || c.vault.pairing?.name || '',
    readEverything: () => c.readEverything(),
    readDeviceItems: async () => {
      await c.readDeviceItemsToasting();
      c.redrawApp();
    },
    select: (id) => { if (id) c.detail.select(id); else c.detail.close(); },
    // An open form hides the detail, which then stays as it is.
    redraw: () => c.drawDetail(),
    detailBusy: () => c.detail.busy !== null,
  };
  return new ItemFiles(host);
}
