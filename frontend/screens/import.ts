// The import section: pick the source, follow its export steps and choose
// the exported file, check the preview and say which column is which,
// import, and read what came in. The state and what each control does are
// the import flow's (app/import.ts).
import type { ImportActions, ImportState } from '../app/import';
import {
  DELETE_REMINDER, IMPORT_FIELDS, importCount, labelName, opensExportPage, plural, skippedLine,
  type ImportFormat, type ImportSourceGroup,
} from '../logic/import';
import { translate } from '../ui/catalogue';
import { ICONS, icon } from '../ui/icons';
import { button, element, fill_template, notice, replace_children, spinner, type Child } from '../ui/kit';

/** How many of the rows a preview leaves out are listed. */
export const SKIPPED_LISTED = 50;

/** The letters a source without a mark of its own shows. */
export function monogram(name: string): string {
  const letters = name.match(/[\p{Lu}\p{Nd}]/gu) ?? [];
  if (letters.length) return letters.slice(0, 2).join('');
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : '?';
}

function sourceMark(group: ImportSourceGroup): HTMLElement {
  const mark = `source-${group.id}`;
  if (Object.prototype.hasOwnProperty.call(ICONS, mark)) return element('span', { class: 'srcmark', 'data-mark': group.id }, icon(mark, 24));
  if (group.id === 'generic') return element('span', { class: 'srcmark', 'data-mark': 'generic' }, icon('note', 24));
  return element('span', { class: 'srcmark mono-letters', 'aria-hidden': 'true' }, monogram(group.name));
}

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function target_line(s: ImportState, a: ImportActions): HTMLElement {
  const place = s.place;
  return element('div', { class: 'impinto', 'data-import-into': place.profile ?? 'personal' },
    element('span', null, fill_template(translate('account.vidor.import.lands_in'), { place: place.name || 'Personal' })),
    place.choices.length > 1
      ? element('label', { class: 'impvault' }, element('span', { class: 'muted' }, 'Which vault'),
        element('select', {
          'data-import-vidor': '', disabled: s.busy, onchange: (e: Event) => a.vidor((e.target as HTMLSelectElement).value),
        }, place.choices.map((c) => element('option', { value: c.id, selected: c.id === place.vidorId }, c.name))))
      : null);
}

function picking(s: ImportState, a: ImportActions): Child[] {
  return [
    element('p', null, 'Where are your passwords now? Pick the password manager or browser you export them from.'),
    s.sources.length
      ? element('div', { class: 'srcgrid' }, s.sources.map((g) => element('div', { class: 'card srccard', 'data-source': g.id },
        element('div', { class: 'srchead' }, sourceMark(g), element('span', { class: 'srcname ell', title: g.name }, g.name)),
        element('div', { class: 'chips' }, g.formats.map(({ format, chip }) => element('button', {
          type: 'button', class: 'chip', 'data-format': format.key, title: format.label, 'aria-label': `Import from ${format.label}`,
          onclick: () => a.pick(format),
        }, chip))))))
      : notice('info', 'info', null, 'Import is not available from your vault yet.'),
    element('p', { class: 'foot' }, 'There is no way to read another manager’s passwords directly: each one exports a file, and you bring that file here. It is read on this computer and sent to your vault over this app’s signed connection; nothing is kept here.'),
  ];
}

function guide(s: ImportState, a: ImportActions, f: ImportFormat): Child[] {
  const name = labelName(f.label);
  const steps = f.steps?.length
    ? element('ol', { class: 'impsteps' }, f.steps.map((t) => element('li', null, t)))
    : element('p', null, `Export your passwords from ${name} as a file, then choose that file below.`);
  const input = element('input', {
    type: 'file', class: 'vh', accept: f.accept ?? null, 'aria-label': 'Choose the exported file', disabled: s.busy,
    onchange: (e: Event) => {
      const el = e.target as HTMLInputElement;
      const file = el.files?.[0];
      // The same file may be chosen again after "Choose another file".
      el.value = '';
      if (file) a.file(file);
    },
  });
  return [
    element('div', { class: 'card impcard' },
      element('h3', { class: 't-headline' }, f.label),
      steps,
      element('div', { class: 'btns' },
        opensExportPage(f) ? button(`Open ${name}`, 'secondary', () => a.open(f), { icon: 'link' }) : null,
        element('label', { class: `btn primary filebtn${s.busy ? ' busy' : ''}` }, icon('upload', 18), 'Choose the exported file', input)),
      typeof f.export_url === 'string' && !opensExportPage(f)
        ? element('p', { class: 'foot' }, `Open ${f.export_url} in that browser yourself — an app cannot open a browser’s own settings page.`)
        : null,
      s.busy ? element('div', { class: 'row-c muted', role: 'status' }, spinner(), 'Reading the file…') : null),
    element('div', null, button('Choose another source', 'ghost sm', a.back, { icon: 'chevronLeft' })),
  ];
}

function preview(s: ImportState, a: ImportActions): Child[] {
  const p = s.preview ?? {};
  const n = importCount(p);
  const skipped = Array.isArray(p.skipped) ? p.skipped : [];
  const headers = Array.isArray(p.headers) ? p.headers.filter((h): h is string => typeof h === 'string') : [];
  return [
    element('div', { class: 'card impcard' },
      element('h3', { class: 't-headline ell', title: s.fileName ?? null }, s.fileName ?? 'Your file'),
      element('div', { class: 'impcounts' },
        element('strong', null, `${n} to import`),
        element('span', null, `${count(p.duplicates)} already in your vault`),
        element('span', null, `${skipped.length} can’t be read`)),
      skipped.length
        ? element('details', { class: 'impskipped' }, element('summary', null, 'Why some rows are left out'),
          element('ul', null, skipped.slice(0, SKIPPED_LISTED).map((r) => element('li', null, skippedLine(r ?? {})))))
        : null),
    headers.length
      ? element('div', { class: 'card impcard' },
        element('h3', { class: 't-headline' }, 'Which column is which?'),
        element('div', { class: 'impmap' }, headers.map((h) => element('label', { class: 'impcol' },
          element('span', { class: 'mono ell', title: h }, h),
          element('select', {
            'aria-label': `Column ${h}`, 'data-column': h, disabled: s.busy,
            onchange: (e: Event) => a.map(h, (e.target as HTMLSelectElement).value || null),
          }, IMPORT_FIELDS.map(([field, label]) => element('option', { value: field, selected: (s.mapping[h] ?? '') === field }, label)))))),
        element('div', null, button('Read it again', 'outline sm', a.remap, { icon: 'refresh', disabled: s.busy })))
      : null,
    element('div', { class: 'btns' },
      button(`Import ${plural(n, 'item')}`, 'primary', a.confirm, { icon: 'check', disabled: s.busy || n === 0 }),
      button('Choose another file', 'outline', a.again)),
  ];
}

function done(s: ImportState, a: ImportActions): Child[] {
  const d = s.done ?? {};
  const dupes = count(d.duplicates_skipped);
  return [
    element('div', { class: 'card impcard impdone' },
      element('span', { class: 'impok' }, icon('check', 28)),
      element('p', { class: 't-headline' }, `Imported ${plural(count(d.imported), 'item')}.`),
      dupes > 0 ? element('p', { class: 'muted' }, `${plural(dupes, 'duplicate')} left out.`) : null),
    s.source?.delete_reminder === false ? null : notice('warn', 'alert', DELETE_REMINDER),
    element('div', null, button('Done', 'primary', a.finish)),
  ];
}

export function import_wizard(host: HTMLElement, s: ImportState, a: ImportActions, right: Child): void {
  const picks = s.phase === 'pick' || !s.source;
  const body = picks ? picking(s, a)
    : s.phase === 'guide' ? guide(s, a, s.source as ImportFormat)
      : s.phase === 'preview' ? preview(s, a) : done(s, a);
  replace_children(host,
    element('div', { class: 'toolbar' },
      element('h2', { class: 't-headline row-c' }, icon('upload', 20), 'Import passwords'),
      element('span', { class: 'grow' }), right),
    element('div', { class: 'gen' }, element('div', { class: picks ? 'narrow wide imp' : 'narrow imp', 'data-import-phase': picks ? 'pick' : s.phase },
      s.error ? notice('danger', 'alert', 'That did not work', s.error) : null,
      s.phase === 'done' ? null : target_line(s, a),
      body)));
}
