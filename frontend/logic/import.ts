// Bringing passwords in from another manager or a browser. This program
// parses no export file: the vault's settings say which formats the server
// reads, the chosen file is read here and its whole content goes over the
// signed connection, first for a preview, then for the import. Nothing of
// the file is written on this computer.

export type ImportEncoding = 'text' | 'base64';

export interface ImportFormat {
  key: string;
  label: string;
  encoding: ImportEncoding;
  accept?: string;
  export_url?: unknown;
  steps?: string[];
  delete_reminder?: unknown;
}

export interface ImportSourceGroup {
  id: string;
  name: string;
  formats: { format: ImportFormat; chip: string }[];
}

export interface ImportTarget {
  name: string;
  profile: string | null;
  vidorId: string | null;
  choices: { id: string; name: string }[];
}

/** The fields a column can fill, as the mapping offers them; the empty field leaves the column out. */
export const IMPORT_FIELDS: readonly (readonly [field: string, label: string])[] = [
  ['', 'Leave out'], ['title', 'Name'], ['url', 'Website'], ['username', 'User name'],
  ['password', 'Password'], ['totp', 'Authenticator key'], ['notes', 'Notes'],
];

export const DELETE_REMINDER = 'Delete the downloaded file now: it holds your passwords unencrypted.';
export const CHOOSE_VAULT = 'Choose which of its vaults it goes in.';
export const UNREADABLE = 'The file could not be read.';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function importSettings(answer: unknown): Record<string, unknown> {
  const settings = isObject(answer) ? answer.settings : undefined;
  const imp = isObject(settings) ? settings.import : undefined;
  return isObject(imp) ? imp : {};
}

export function importFormats(answer: unknown): ImportFormat[] {
  const list = importSettings(answer).formats;
  if (!Array.isArray(list)) return [];
  return list.filter((f): f is Record<string, unknown> => isObject(f) && typeof f.key === 'string' && typeof f.label === 'string')
    .map((f) => {
      const format = { ...f, encoding: f.encoding === 'base64' ? 'base64' : 'text' } as ImportFormat;
      if (typeof f.accept !== 'string') delete format.accept;
      if (f.steps !== undefined) format.steps = Array.isArray(f.steps) ? f.steps.filter((s): s is string => typeof s === 'string') : [];
      return format;
    });
}

export function importMaxBytes(answer: unknown): number | null {
  const n = importSettings(answer).max_bytes;
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : null;
}

const TRAILING_PARENS = /\s*\(([^()]*)\)\s*$/;

/** A format's label without its trailing parenthesised hints: the source's name. */
export function labelName(label: string): string {
  return label.replace(TRAILING_PARENS, '').trim() || label.trim();
}

function labelHints(label: string): string[] {
  const m = TRAILING_PARENS.exec(label);
  return m ? m[1].split(',').map((h) => h.trim()).filter((h) => h !== '') : [];
}

/** What a format's chip reads: the file type, with the label's other hints in parentheses. */
export function formatChip(format: Pick<ImportFormat, 'label' | 'accept'>): string {
  const hints = labelHints(format.label);
  const accepted = format.accept?.split(',')[0]?.trim().toLowerCase() ?? '';
  const found = accepted || hints.find((h) => h.startsWith('.')) || '';
  const ext = found.replace(/^\./, '').toUpperCase();
  const same = (h: string) => {
    const l = h.toLowerCase();
    return l === accepted || (ext !== '' && l.replace(/^\./, '') === ext.toLowerCase());
  };
  const others = hints.filter((h) => !same(h));
  if (ext) return others.length ? `${ext} (${others.join(', ')})` : ext;
  return others.length ? others.join(', ') : 'File';
}

/** The source a format belongs to: its key without the last "_" and format word. */
export function sourceId(key: string): string {
  return key.replace(/_[A-Za-z0-9]+$/, '') || key;
}

export function importSourceGroups(formats: readonly ImportFormat[]): ImportSourceGroup[] {
  const groups = new Map<string, ImportSourceGroup>();
  for (const format of formats) {
    const id = sourceId(format.key);
    let group = groups.get(id);
    if (!group) groups.set(id, (group = { id, name: labelName(format.label), formats: [] }));
    group.formats.push({ format, chip: formatChip(format) });
  }
  const list = [...groups.values()];
  return [...list.filter((g) => g.id !== 'generic'), ...list.filter((g) => g.id === 'generic')];
}

/** Whether the program offers to open the format's export page: only an https address. */
export function opensExportPage(format: Pick<ImportFormat, 'export_url'>): boolean {
  if (typeof format.export_url !== 'string') return false;
  try { return new URL(format.export_url).protocol === 'https:'; } catch { return false; }
}

export const tooLargeText = (max: number) => `The file is larger than ${max} bytes — export fewer items at a time.`;

/** Standard padded base64 of bytes, a slice at a time (a whole export file would overflow one call). */
export function bytesToBase64(bytes: Uint8Array): string {
  const SLICE = 0x8000;
  let bin = '';
  for (let i = 0; i < bytes.length; i += SLICE) bin += String.fromCharCode(...bytes.subarray(i, i + SLICE));
  return btoa(bin);
}

/** The chosen file's content as the format sends it; throws the words the person reads. */
export async function readImportFile(file: Pick<Blob, 'size' | 'arrayBuffer'>, encoding: ImportEncoding, maxBytes: number | null): Promise<string> {
  if (maxBytes !== null && file.size > maxBytes) throw new Error(tooLargeText(maxBytes));
  let buffer: ArrayBuffer;
  try {
    buffer = await file.arrayBuffer();
  } catch (e) {
    throw e instanceof Error && e.message ? e : new Error(UNREADABLE);
  }
  const bytes = new Uint8Array(buffer);
  // The size a picker reports can differ from what is read (the file changed meanwhile).
  if (maxBytes !== null && bytes.length > maxBytes) throw new Error(tooLargeText(maxBytes));
  return encoding === 'base64' ? bytesToBase64(bytes) : new TextDecoder('utf-8').decode(bytes);
}

/** How many items a preview would import: the sum of its counts. */
export function importCount(preview: unknown): number {
  const counts = isObject(preview) ? preview.will_import : undefined;
  if (!isObject(counts)) return 0;
  return Object.values(counts).reduce<number>((sum, n) => sum + (typeof n === 'number' && Number.isFinite(n) ? n : 0), 0);
}

/** Where an import lands, from the profile the person is looking at: an organisation, or Personal. */
export function importTarget(profile: string, label: string): ImportTarget {
  const org = /^org:./.test(profile);
  return { name: org ? label : 'Personal', profile: org ? profile : null, vidorId: null, choices: [] };
}

/** The request members that name the target. */
export function targetMembers(target: ImportTarget): Record<string, string> {
  if (target.profile === null) return {};
  return target.vidorId === null ? { profile: target.profile } : { profile: target.profile, vidor_id: target.vidorId };
}

/** The mapping with one column set to a field, or left out when the field is empty or unknown. */
export function mapColumn(mapping: Readonly<Record<string, string>>, header: string, field: string | null): Record<string, string> {
  const next = { ...mapping };
  if (field && IMPORT_FIELDS.some(([f]) => f === field)) next[header] = field;
  else delete next[header];
  return next;
}

export interface SkippedRow { row: unknown; reason: unknown; reason_code: unknown }

/** One skipped row as the preview lists it. */
export function skippedLine(s: Partial<SkippedRow>): string {
  const row = typeof s.row === 'number' || (typeof s.row === 'string' && s.row !== '') ? String(s.row) : '?';
  const why = typeof s.reason === 'string' && s.reason ? s.reason : typeof s.reason_code === 'string' ? s.reason_code : '';
  return `Row ${row}: ${why}`;
}

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
