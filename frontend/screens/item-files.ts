// The files of an item, as its detail shows them: the sealed files of an
// item kept on this computer, and the vault's files of any other item with
// the copies kept here and the keep-copy switch.
import { DROP_HINT, sizeText, whereText, type Item } from '../logic/items';
import type { Attachment, FilesPanel } from '../app/item-files';
import { icon } from '../ui/icons';
import { button, element, icon_button, notice, type Child } from '../ui/kit';

export interface DeviceFilesModel {
  item: Item;
  computer: string;
  locked: boolean;
  busy: boolean;
  canAdd: boolean;
  confirmRemove: string | null;
  error: string | null;
}

export interface DeviceFilesActions {
  add(): void;
  open(fileId: string): void;
  confirmRemove(fileId: string | null): void;
  remove(fileId: string): void;
}

interface FileRow { id: string; name: string; size: number }

const rowsOf = (files: unknown): FileRow[] => (Array.isArray(files) ? files : [])
  .filter((f) => f && typeof f.id === 'string')
  .map((f) => ({ id: f.id, name: typeof f.name === 'string' ? f.name : '', size: typeof f.size === 'number' ? f.size : -1 }));

function heading(iconName: string, where: string): Child[] {
  return [
    element('h3', { class: 't-over files-h' }, 'Files'),
    element('p', { class: 'files-where row-c muted' }, icon(iconName, 16), where),
  ];
}

function removeNotice(name: string, body: string, busy: boolean, remove: () => void, keep: () => void): HTMLElement {
  return element('div', { class: 'filerow' }, notice('danger', 'alert', `Remove ${name}?`, body,
    element('div', { class: 'btns gap-t' },
      button('Remove', 'danger sm', remove, { icon: 'trash', disabled: busy }),
      button('Keep it', 'outline sm', keep, { disabled: busy }))));
}

function fileName(name: string, size: number, ...extra: Child[]): HTMLElement {
  return element('div', { class: 'grow min0' },
    element('div', { class: 'strong ell', title: name }, name),
    element('div', { class: 'd' }, sizeText(size), extra));
}

/** The device files of an item kept only on this computer, after its fields. */
export function device_files(m: DeviceFilesModel, a: DeviceFilesActions): HTMLElement {
  const files = rowsOf(m.item.files);
  const rows = files.map((f) => (m.confirmRemove === f.id
    ? removeNotice(f.name, 'It is kept nowhere else, so it cannot be restored.', m.busy, () => a.remove(f.id), () => a.confirmRemove(null))
    : element('div', { class: 'srow filerow', 'data-file': f.id },
      fileName(f.name, f.size, m.locked ? element('span', { class: 'fhint' }, ' · Unlock first — then it opens from this computer’s own store') : null),
      button('Open', m.locked ? 'outline sm' : 'secondary sm', () => a.open(f.id), { icon: m.locked ? 'phone' : 'external', disabled: m.busy }),
      icon_button('trash', `Remove ${f.name}`, () => a.confirmRemove(f.id), { disabled: m.busy }))));
  return element('section', { class: 'files' },
    heading('laptop', whereText('device', null, m.computer || undefined)),
    element('div', { class: 'card rows', 'data-device-files': '' },
      rows.length ? rows : element('p', { class: 'muted files-none' }, 'No files yet.')),
    m.canAdd ? element('div', { class: 'files-add row-c' },
      button('Add a file', 'ghost sm', a.add, { icon: 'upload', disabled: m.busy }),
      element('span', { class: 'foot' }, DROP_HINT)) : null,
    m.error ? element('p', { class: 'err', role: 'alert' }, m.error) : null);
}

export interface ServerFilesModel {
  panel: FilesPanel;
  place: string;
  keeps: boolean;
  busy: boolean;
  locked: boolean;
  canAdd: boolean;
  canKeepCopy: boolean;
}

export interface ServerFilesActions {
  add(): void;
  open(a: Attachment): void;
  confirmRemove(attachmentId: string | null): void;
  remove(attachmentId: string): void;
  keepCopy(on: boolean): void;
}

/** The vault's files of an item, with the copies kept on this computer. */
export function server_files(m: ServerFilesModel, a: ServerFilesActions): HTMLElement {
  const p = m.panel;
  const copyHere = m.keeps && p.copies.length > 0;
  const where = `In ${m.place}${copyHere ? ', with a copy on this device' : ''}`;
  let body: Child;
  if (p.phase === 'loading' && p.list.length === 0) body = element('p', { class: 'muted files-none' }, 'Reading the files…');
  else if (p.list.length === 0) body = p.phase === 'error' ? null : element('p', { class: 'muted files-none' }, 'No files yet.');
  else {
    body = p.list.map((f) => {
      const copy = p.copies.includes(f.id);
      if (p.confirmRemove === f.id) {
        return removeNotice(f.file_name, 'It is removed from your vault and from every device.', m.busy, () => a.remove(f.id), () => a.confirmRemove(null));
      }
      return element('div', { class: 'srow filerow', 'data-attachment': f.id },
        fileName(f.file_name, f.size_bytes),
        copy ? element('span', { class: 'badge' }, icon('laptop', 14), 'On this device') : null,
        button('Open', 'secondary sm', () => a.open(f), { icon: copy ? 'external' : 'phone', disabled: m.busy || p.phase !== 'open' }),
        icon_button('trash', `Remove ${f.file_name}`, () => a.confirmRemove(f.id), { disabled: m.busy || p.phase !== 'open' }));
    });
  }
  const open = p.phase === 'open';
  return element('section', { class: 'files' },
    heading('layers', where),
    element('div', { class: 'card rows', 'data-server-files': '' }, body),
    m.canAdd ? element('div', { class: 'files-add row-c' },
      button('Add a file', 'ghost sm', a.add, { icon: 'upload', disabled: m.busy || !open }),
      element('span', { class: 'foot' }, DROP_HINT)) : null,
    m.canKeepCopy ? element('label', { class: 'chk files-keep', 'data-keep-copy': '' },
      element('input', {
        type: 'checkbox', checked: m.keeps, disabled: m.busy || !open,
        onchange: (e: Event) => a.keepCopy((e.target as HTMLInputElement).checked),
      }),
      element('span', null, 'Keep a copy on this device', element('small', { class: 'muted' }, ' — encrypted here, opens offline after you unlock.'))) : null,
    p.error ? element('p', { class: 'err', role: 'alert' }, p.error) : null);
}
