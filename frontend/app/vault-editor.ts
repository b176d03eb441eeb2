// The vault section's editor as the controller holds it: the type picker, the
// add and edit form with its save (to the vault or to this computer only), and
// deleting an item. The controller hands in what it owns (the vault, the lock,
// the phone sheet, the toasts) and draws what this keeps.
import {
  blankValues, changedFields, editValues, fieldSpecs, validateItem, type FieldSpec,
} from '../logic/fields';
import { generatePassword, generateSecret, readGeneratorPolicy } from '../logic/generator';
import {
  MAX_FILE_BYTES, addDeviceFiles, canEdit, isDeviceOnly, itemsInPlace, profileName, placeOf, splitForSave, typeLabel, typesWithDocuments,
  whereChoices, type Item, type Types,
} from '../logic/items';
import type { NativeBridge } from '../logic/native';
import { ServerError, approvalText, cancellableClient, withCancel, type ApprovalControl } from '../logic/server';
import type { DesktopClient } from '../logic/desktop';
import { pickedFiles } from './item-files';
import {
  CVV_CONFIRM, focusFirstInvalid, item_editor, type_picker, type EditorForm, type PendingFile,
} from '../screens/vidor-editor';
import { button, element } from '../ui/kit';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);

/** The category types in the order the picker offers them. */
export const ADDABLE_ORDER = ['login', 'server', 'api_secret', 'secure_note', 'identity', 'payment_card', 'key', 'document'] as const;

/** What the editor needs of the controller. */
export interface EditorHost {
  bridge: Pick<NativeBridge, 'localItemSave' | 'localItemDelete' | 'localFilePick' | 'localFileAdd'>;
  /** The last vault answer. */
  answer(): Record<string, unknown>;
  /** Vault items and this computer's items, in the item model. */
  items(): Item[];
  /** The profile chosen in the vault section (personal, shared, all or org:<id>). */
  profile(): string;
  client(): DesktopClient | null;
  /** The unlocked session, counted as use; none while locked. */
  session(): string | null;
  unlock(): Promise<boolean>;
  lockForStepUp(): void;
  askOnPhone<T>(title: string, why: string, run: (control: ApprovalControl & { signal: AbortSignal }) => Promise<T>): Promise<T | null>;
  toast(text: string, tone: 'ok' | 'warn' | null, seconds: number): void;
  errorText(error: unknown, subject?: string): string;
  confirm(model: { title: string; text: string; confirm: string }, run: () => Promise<void>): void;
  /** Reads the vault and this computer's items again. */
  readEverything(): Promise<void>;
  readDeviceItems(): Promise<void>;
  select(id: string | null): void;
  /** Redraws the vault section (layout included). */
  redraw(): void;
  /** Sends files to a vault item (a copy kept here when asked); answers those that did not arrive, with why. */
  attachFiles(item: { id: string; item_type: string }, picked: readonly PendingFile[], keepCopy: boolean): Promise<string[]>;
  /** The detail pane, where the picker and the form are drawn. */
  detail(): HTMLElement;
}

export const STORE_CVV_WHY = 'Storing a card’s CVV asks your phone, even while your vault is unlocked.';
const NO_DEVICE_ITEMS = 'This build cannot keep items on this computer.';

/** The types the person may add, in the picker's order. */
export function addableTypes(answer: Record<string, unknown>): string[] {
  const types = typesWithDocuments(answer.types as Types, true);
  return ADDABLE_ORDER.filter((t) => isObject(types) && isObject(types[t]) && !(t === 'payment_card' && answer.cards_enabled === false));
}

const deepCopy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

/** "Saved, but …" for the files that did not join a saved item. */
const failedFilesText = (failures: { name: string; error: string }[]) =>
  `Saved, but ${failures.map((x) => `${x.name} (${x.error})`).join(', ')} could not be added.`;

export interface OpenForm extends EditorForm {
  item: Item | null;
  /** Editing an item kept only on this computer. */
  device: boolean;
  initial: Record<string, unknown>;
  initialTitle: string;
}

export class VaultEditor {
  picker: string[] | null = null;
  form: OpenForm | null = null;

  constructor(private readonly h: EditorHost) {}

  get open(): boolean { return this.picker !== null || this.form !== null; }

  close(): void {
    this.picker = null;
    this.form = null;
  }

  /** The toolbar's "Add" button. */
  addButton(): HTMLButtonElement {
    const none = addableTypes(this.h.answer()).length === 0;
    return button('Add', 'primary sm', () => this.add(null), {
      icon: 'plus', disabled: none, title: none ? 'Adding is not available from your vault yet' : 'Add a login, a server, a note…',
    });
  }

  /** "Add": the form of the scope's type when it can be added, else the picker. */
  add(type: string | null): void {
    const types = addableTypes(this.h.answer());
    if (type && types.includes(type)) this.openNew(type);
    else { this.form = null; this.picker = types; }
    this.h.redraw();
  }

  private answerWithDocuments(): Record<string, unknown> {
    const a = this.h.answer();
    return { ...a, types: typesWithDocuments(a.types as Types, true) };
  }

  private specsFor(type: string): FieldSpec[] {
    return fieldSpecs(type, this.answerWithDocuments());
  }

  private base(type: string, spec: FieldSpec[]) {
    const a = this.h.answer();
    const settings = isObject(a.settings) ? a.settings : {};
    const max = settings.title_max;
    const policy = readGeneratorPolicy(a.generator);
    return {
      type, spec, errors: {}, where: 'sync' as const, keep: null, confirmCvv: false, busy: false, serverError: null,
      keyChoices: [], serverChoices: [], canGenerate: policy !== null, files: null, org: null,
      titleMax: typeof max === 'number' && Number.isInteger(max) && max > 0 ? max : 200,
      shown: [], secretLength: 32, secretEncoding: 'base64',
    };
  }

  openNew(type: string): void {
    const spec = this.specsFor(type);
    const values = blankValues(spec, type);
    const settings = this.h.answer().settings;
    const keep = type === 'document' ? (() => {
      const w = whereChoices(settings, type, true);
      return { value: w.default, choices: w.choices };
    })() : null;
    const profile = this.h.profile();
    // An organisation's item stays in its vault: no place to choose, and no files kept here.
    const org = profile.startsWith('org:') ? { key: profile, name: profileName(profile, this.h.items()), vidorId: null, choices: [] } : null;
    this.picker = null;
    this.form = {
      ...this.base(type, spec), mode: 'create', values, title: '',
      heading: `New ${typeLabel(type).toLowerCase()}` + (org ? ` · ${org.name}` : ''), keep: org ? null : keep, org,
      item: null, device: false, initial: deepCopy(values), initialTitle: '',
      files: !org && typeof this.h.bridge.localFileAdd === 'function' ? { pending: [], error: null } : null,
    };
    this.refreshChoices();
  }

  openEdit(item: Item): void {
    const type = item.item_type;
    const spec = this.specsFor(type);
    const values = editValues(spec, isObject(item.fields) ? item.fields : {});
    this.picker = null;
    this.form = {
      ...this.base(type, spec), mode: 'edit', values, title: item.title, heading: `Edit ${item.title}`,
      item, device: isDeviceOnly(item), initial: deepCopy(values), initialTitle: item.title,
    };
    this.refreshChoices();
  }

  /** The key and server pickers list the items of the same place as the form's. */
  refreshChoices(): void {
    const f = this.form;
    if (!f) return;
    const place = f.item && !f.device ? placeOf(f.item)
      : f.org ? { kind: 'organization' as const, organizationId: f.org.key.slice(4), vaultId: f.org.vidorId ?? '' } : { kind: 'personal' as const };
    const here = itemsInPlace(this.h.items().filter((i) => !isDeviceOnly(i)), place).filter((i) => i.id !== f.item?.id);
    f.keyChoices = here.filter((i) => i.item_type === 'key').map((i) => ({ id: i.id, title: i.title }));
    f.serverChoices = here.filter((i) => i.item_type === f.type).map((i) => ({ id: i.id, title: i.title }));
  }

  private redrawForm(): void { this.draw(this.h.detail()); }

  /** Draws the picker or the form into the detail element. */
  draw(host: HTMLElement): void {
    if (this.picker) {
      type_picker(host, this.picker, { pick: (t) => { this.openNew(t); this.h.redraw(); }, cancel: () => this.cancel() });
      return;
    }
    const f = this.form;
    if (!f) return;
    item_editor(host, f, {
      redraw: () => this.redrawForm(),
      save: () => void this.save(),
      cancel: () => this.cancel(),
      generate: () => {
        const policy = readGeneratorPolicy(this.h.answer().generator);
        return policy ? generatePassword(policy, policy.default_length, policy.default_classes) : null;
      },
      secret: (bytes, encoding) => generateSecret(bytes, encoding),
      pickFile: typeof this.h.bridge.localFilePick === 'function' ? () => void this.pickFile() : undefined,
    });
  }

  /** The focus layout's pane: a back bar and the detail. */
  focusPane(detail: HTMLElement): HTMLElement {
    return element('div', { class: 'focus', 'data-mode': 'focus' }, element('div', { class: 'focusin' },
      element('div', { class: 'backbar' }, button('Back', 'ghost sm', () => this.cancel(), {
        icon: 'chevronLeft', title: this.form ? 'Back without saving' : 'Back',
      })),
      detail));
  }

  /** Files dropped on the window join an open form that takes them; answers whether they did. */
  filesDropped(payload: unknown): boolean {
    const f = this.form;
    if (!f?.files || f.busy) return false;
    this.takeFiles(f, pickedFiles(payload));
    this.redrawForm();
    return true;
  }

  private takeFiles(f: OpenForm, picked: PendingFile[]): void {
    if (!f.files || picked.length === 0) return;
    const big = picked.filter((p) => p.size > MAX_FILE_BYTES);
    f.files.error = big.length ? `${big.map((p) => p.name).join(', ')}: a file is at most 50 MB.` : null;
    f.files.pending.push(...picked.filter((p) => p.size <= MAX_FILE_BYTES));
    if (!f.keep && f.files.pending.length > 0) {
      const w = whereChoices(this.h.answer().settings, f.type, true);
      f.keep = { value: f.where === 'device' ? 'device' : w.default, choices: w.choices };
    }
  }

  private async pickFile(): Promise<void> {
    const f = this.form;
    if (!f?.files) return;
    try {
      const picked: unknown = await this.h.bridge.localFilePick();
      this.takeFiles(f, pickedFiles(Array.isArray(picked) ? picked : [picked]));
    } catch (e) {
      f.files.error = this.h.errorText(e);
    }
    if (this.form === f) this.redrawForm();
  }

  cancel(): void {
    if (this.form?.busy) return;
    this.close();
    this.h.redraw();
  }

  // ---- saving ----

  /** Checks the whole form; answers whether it may be sent. */
  private validate(f: OpenForm): boolean {
    f.errors = validateItem(f.type, f.spec, f.title, f.values, f.mode, f.titleMax);
    const changes = changedFields(f.spec, f.values, f.mode, f.initial);
    if (f.type === 'payment_card' && changes.cvv !== undefined && !f.confirmCvv) f.errors.confirm_cvv = CVV_CONFIRM;
    return Object.keys(f.errors).length === 0;
  }

  private goesToDevice(f: OpenForm): boolean {
    if (f.mode === 'edit') return f.device;
    if (f.org) return false;
    if (f.keep) return f.keep.value === 'device';
    return f.where === 'device';
  }

  async save(): Promise<void> {
    const f = this.form;
    if (!f || f.busy) return;
    f.serverError = null;
    if (!this.validate(f)) {
      this.redrawForm();
      focusFirstInvalid(this.h.detail());
      return;
    }
    if (f.mode === 'create' && f.keep && !f.keep.choices.find((c) => c.value === f.keep!.value)?.available) {
      f.serverError = 'That place is not available yet. Choose Only on this device.';
      this.redrawForm();
      return;
    }
    const device = this.goesToDevice(f);
    f.busy = true;
    this.redrawForm();
    try {
      const saved = device ? await this.saveHere(f) : await this.saveToVault(f);
      if (saved === null) { f.busy = false; if (this.form === f) this.redrawForm(); return; }
      if (this.form !== f) return;
      this.close();
      this.h.select(saved);
      this.h.redraw();
      this.h.toast(device ? 'Saved on this computer only.' : 'Saved to your vault.', 'ok', 4);
    } catch (e) {
      f.busy = false;
      f.serverError = this.h.errorText(e);
      if (f.org && e instanceof ServerError && e.code === 'vidor_choice_required' && e.choices?.length) {
        f.org.choices = e.choices;
        f.org.vidorId = e.choices[0].id;
        f.serverError = 'Choose which of its vaults it goes in, then save again.';
      }
      if (this.form === f) this.redrawForm();
    }
  }

  /** To this computer only; answers the saved item's id. */
  private async saveHere(f: OpenForm): Promise<string> {
    if (typeof this.h.bridge.localItemSave !== 'function') throw new Error(NO_DEVICE_ITEMS);
    const { fields, secrets } = splitForSave(f.spec, changedFields(f.spec, f.values, f.mode, f.initial));
    const input: Record<string, unknown> = { item_type: f.type, title: f.title.trim(), fields, secrets };
    if (f.mode === 'edit' && f.item) input.id = f.item.id;
    const summary = await this.h.bridge.localItemSave(input) as { id?: unknown };
    const id = typeof summary?.id === 'string' ? summary.id : f.item?.id ?? '';
    if (f.files?.pending.length && id) {
      const { failures } = await addDeviceFiles(id, f.files.pending, (item, token) => this.h.bridge.localFileAdd(item, token));
      if (failures.length) this.h.toast(failedFilesText(failures), 'warn', 9);
    }
    await this.h.readDeviceItems();
    return id;
  }

  /** To the vault; answers the saved item's id, or null when nothing was saved (a refused unlock, a cancelled approval). */
  private async saveToVault(f: OpenForm): Promise<string | null> {
    const changes = changedFields(f.spec, f.values, f.mode, f.initial);
    const title = f.title.trim();
    let body: Record<string, unknown>;
    if (f.mode === 'create') {
      body = { item_type: f.type, title, fields: changes };
      if (f.org) {
        body.profile = f.org.key;
        if (f.org.vidorId) body.vidor_id = f.org.vidorId;
      }
    } else {
      body = {};
      if (title !== f.initialTitle.trim()) body.title = title;
      if (Object.keys(changes).length > 0) body.fields = changes;
      // An edit that changes nothing has nothing to send.
      if (Object.keys(body).length === 0) return f.item?.id ?? null;
    }
    if (changes.cvv !== undefined) body.confirm_store_cvv = true;
    if (!(await this.h.unlock())) return null;
    const client = this.h.client();
    const session = this.h.session();
    if (!client || !session) return null;
    const send = (c: DesktopClient, approvalId?: unknown) => (f.mode === 'create' || !f.item
      ? c.createItem(session, body, approvalId)
      : c.updateItem(session, f.item.id, body, approvalId));
    let answer: any;
    try {
      answer = await send(client);
      if (isObject(answer) && answer.approval_required === true && answer.approval_id !== undefined) {
        const first = answer;
        answer = await this.h.askOnPhone(`Store the security code — ${title}`, STORE_CVV_WHY, (control) => {
          const shown = approvalText(first);
          control.show(shown.number, shown.text);
          return withCancel(send(cancellableClient(client, control.signal), first.approval_id), control.signal);
        });
        if (answer === null) return null;
      }
    } catch (e) {
      if (e instanceof ServerError && e.code === 'step_up_required') this.h.lockForStepUp();
      throw e;
    }
    const item = isObject(answer) && isObject(answer.item) ? answer.item : null;
    if (item && typeof item.id === 'string' && f.files?.pending.length) {
      const failed = await this.h.attachFiles({ id: item.id, item_type: f.type }, f.files.pending, f.keep?.value === 'synced');
      if (failed.length) this.h.toast(`Saved, but ${failed.join(', ')} could not be added.`, 'warn', 9);
    }
    await this.h.readEverything();
    return typeof item?.id === 'string' ? item.id : f.item?.id ?? null;
  }

  // ---- deleting ----

  /**
   * Deletes an item. One kept only here is gone for good, so the person
   * confirms first; a vault item goes to the vault's trash, where it can be
   * restored.
   */
  /** `confirmed`: the person already said yes to deleting a device-only item (the detail's own notice). */
  deleteItem(item: Item, confirmed = false): void {
    if (isDeviceOnly(item)) {
      const run = async () => {
        try {
          await this.h.bridge.localItemDelete(item.id);
          this.h.select(null);
          this.h.toast('Deleted from this computer.', null, 4);
        } catch (e) {
          this.h.toast(this.h.errorText(e), 'warn', 6);
        }
        await this.h.readDeviceItems();
        this.h.redraw();
      };
      if (confirmed) void run();
      else this.h.confirm({ title: 'Delete it from this computer?', text: 'It is kept nowhere else, so it cannot be restored.', confirm: 'Delete' }, run);
      return;
    }
    void this.trash(item);
  }

  private async trash(item: Item): Promise<void> {
    if (!canEdit(item, this.h.answer().types as Types)) return;
    if (!(await this.h.unlock())) return;
    const client = this.h.client();
    const session = this.h.session();
    if (!client || !session) return;
    try {
      await client.trashItem(session, item.id);
    } catch (e) {
      if (e instanceof ServerError && e.code === 'step_up_required') this.h.lockForStepUp();
      this.h.toast(this.h.errorText(e), 'warn', 6);
      return;
    }
    this.h.select(null);
    await this.h.readEverything();
    this.h.redraw();
    this.h.toast('Moved to the trash. Restore it from the trash in the Quorel console.', null, 6);
  }
}
