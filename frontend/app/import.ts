// The import section's state and what its controls do. The file's content
// is held here, in memory only, from the moment it is read until an import
// succeeds, another file is chosen, or the person finishes or leaves.
import {
  CHOOSE_VAULT, importCount, importFormats, importMaxBytes, importSourceGroups, mapColumn, opensExportPage, readImportFile, targetMembers,
  type ImportEncoding, type ImportFormat, type ImportSourceGroup, type ImportTarget,
} from '../logic/import';
import { ServerError } from '../logic/server';

export type ImportPhase = 'pick' | 'guide' | 'preview' | 'done';

export interface ImportState {
  sources: ImportSourceGroup[];
  source: ImportFormat | null;
  phase: ImportPhase;
  fileName: string | null;
  preview: Record<string, unknown> | null;
  done: Record<string, unknown> | null;
  error: string | null;
  busy: boolean;
  mapping: Record<string, string>;
  place: ImportTarget;
}

/** The two requests, as the desktop API client makes them. */
export interface ImportClient {
  importPreview(session: string, content: string, encoding: string, mapping?: Record<string, string> | null, place?: Record<string, unknown> | null): Promise<unknown>;
  importConfirm(session: string, content: string, encoding: string, mapping?: Record<string, string> | null, place?: Record<string, unknown> | null): Promise<unknown>;
}

export interface ImportHost {
  client(): ImportClient | null;
  /** The unlocked session, asking the phone when locked; null when the person does not unlock. */
  session(): Promise<string | null>;
  /** After an import: the vault and this computer's items again, and the stale file copies dropped. */
  readEverything(): Promise<void>;
  openExportPage(url: string): Promise<unknown>;
  errorText(error: unknown): string;
  changed(): void;
  /** Finishing: the vault section. */
  leave(): void;
}

export interface ImportActions {
  pick(format: ImportFormat): void;
  open(format: ImportFormat): void;
  file(file: File): void;
  map(header: string, field: string | null): void;
  remap(): void;
  confirm(): void;
  again(): void;
  back(): void;
  finish(): void;
  vidor(id: string): void;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export class ImportFlow {
  state: ImportState;
  private content: string | null = null;
  private encoding: ImportEncoding = 'text';
  private maxBytes: number | null = null;
  // Bumped by every reset: an answer that arrives for an earlier state is dropped.
  private run = 0;

  constructor(private readonly host: ImportHost) {
    this.state = ImportFlow.blank({ name: 'Personal', profile: null, vidorId: null, choices: [] });
  }

  private static blank(place: ImportTarget): ImportState {
    return { sources: [], source: null, phase: 'pick', fileName: null, preview: null, done: null, error: null, busy: false, mapping: {}, place };
  }

  /** A fresh state for the vault answer and the target of the profile being looked at; the held content is dropped. */
  reset(answer: unknown, place: ImportTarget): void {
    this.run += 1;
    this.content = null;
    this.state = { ...ImportFlow.blank(place), sources: importSourceGroups(importFormats(answer)) };
    this.maxBytes = importMaxBytes(answer);
  }

  /** Whether file content is held (tests and the controller's checks). */
  holdsContent(): boolean { return this.content !== null; }

  pick(format: ImportFormat): void {
    Object.assign(this.state, { source: format, phase: 'guide', error: null });
    this.host.changed();
  }

  back(): void {
    this.dropFile();
    Object.assign(this.state, { source: null, phase: 'pick', error: null });
    this.host.changed();
  }

  /** "Choose another file": the file and what came of it are gone; the source stays. */
  again(): void {
    this.dropFile();
    Object.assign(this.state, { phase: this.state.source ? 'guide' : 'pick', error: null });
    this.host.changed();
  }

  private dropFile(): void {
    this.run += 1;
    this.content = null;
    Object.assign(this.state, { fileName: null, preview: null, done: null, mapping: {}, busy: false });
  }

  async open(format: ImportFormat): Promise<void> {
    if (!opensExportPage(format)) return;
    try {
      await this.host.openExportPage(format.export_url as string);
    } catch (e) {
      this.state.error = this.host.errorText(e);
      this.host.changed();
    }
  }

  async file(file: File): Promise<void> {
    const source = this.state.source;
    if (!this.host.client() || !source || this.state.busy) return;
    this.dropFile();
    await this.busy(async (run) => {
      const content = await readImportFile(file, source.encoding, this.maxBytes);
      if (run !== this.run) return;
      this.content = content;
      this.encoding = source.encoding;
      this.state.fileName = file.name || null;
      await this.send('preview', run);
    });
  }

  /** Sends the held content for a preview again (another mapping or vault). */
  async preview(): Promise<void> {
    if (this.state.busy || this.content === null) return;
    await this.busy((run) => this.send('preview', run));
  }

  async confirm(): Promise<void> {
    if (this.state.busy || this.content === null || importCount(this.state.preview) === 0) return;
    await this.busy(async (run) => {
      if (await this.send('confirm', run)) await this.host.readEverything();
    });
  }

  /** Runs one step marked busy; its failure becomes the import error, unless the state was reset meanwhile. */
  private async busy(step: (run: number) => Promise<unknown>): Promise<void> {
    const run = this.run;
    Object.assign(this.state, { busy: true, error: null });
    this.host.changed();
    try {
      await step(run);
    } catch (e) {
      if (run === this.run) this.state.error = this.host.errorText(e);
    } finally {
      if (run === this.run) {
        this.state.busy = false;
        this.host.changed();
      }
    }
  }

  /** One request with the held content; true when it was answered for this run. Refusals other than the vault choice throw. */
  private async send(step: 'preview' | 'confirm', run: number): Promise<boolean> {
    const client = this.host.client();
    if (!client || this.content === null) return false;
    const session = await this.host.session();
    if (session === null || run !== this.run || this.content === null) return false;
    const s = this.state;
    const ask = step === 'preview' ? client.importPreview : client.importConfirm;
    let answer: unknown;
    try {
      answer = await ask.call(client, session, this.content, this.encoding, s.mapping, targetMembers(s.place));
    } catch (e) {
      if (run !== this.run) return false;
      if (!(e instanceof ServerError && e.code === 'vidor_choice_required' && s.place.profile !== null && e.choices?.length)) throw e;
      s.place = { ...s.place, choices: e.choices, vidorId: e.choices[0].id };
      s.error = CHOOSE_VAULT;
      return false;
    }
    if (run !== this.run) return false;
    s.error = null;
    if (step === 'preview') {
      Object.assign(s, { preview: isObject(answer) ? answer : {}, phase: 'preview' });
    } else {
      this.content = null;
      Object.assign(s, { done: isObject(answer) ? answer : {}, phase: 'done' });
    }
    return true;
  }

  map(header: string, field: string | null): void {
    this.state.mapping = mapColumn(this.state.mapping, header, field);
    this.host.changed();
  }

  vidor(id: string): void {
    const place = this.state.place;
    if (!place.choices.some((c) => c.id === id)) return;
    this.state.place = { ...place, vidorId: id };
    if (this.content !== null) void this.preview(); else this.host.changed();
  }

  finish(): void {
    this.run += 1;
    this.content = null;
    this.host.leave();
  }

  actions(): ImportActions {
    return {
      pick: (f) => this.pick(f),
      open: (f) => void this.open(f),
      file: (f) => void this.file(f),
      map: (h, f) => this.map(h, f),
      remap: () => void this.preview(),
      confirm: () => void this.confirm(),
      again: () => this.again(),
      back: () => this.back(),
      finish: () => this.finish(),
      vidor: (id) => this.vidor(id),
    };
  }
}
