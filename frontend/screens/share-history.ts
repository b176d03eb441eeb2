// The share-history tab's card: what this computer keeps of the person's
// shares, newest first, a hundred rows at a time.
import type { HistoryLine } from '../logic/share-history';
import { button, element, spinner, type Child } from '../ui/kit';

export type HistoryPane =
  | { phase: 'loading' }
  | { phase: 'error'; text: string }
  | { phase: 'ready'; lines: HistoryLine[]; total: number; more: boolean; loadingMore: boolean };

export function history_card(pane: HistoryPane, more: () => void): Child {
  if (pane.phase === 'loading') return element('div', { class: 'card' }, element('p', { class: 'foot row-c' }, spinner(), 'Reading…'));
  if (pane.phase === 'error') return element('div', { class: 'card' }, element('p', { class: 'err', role: 'alert' }, pane.text));
  if (pane.lines.length === 0) {
    return element('div', { class: 'card' }, element('p', { class: 'empty' },
      'No share history on this computer yet. When you share an item, or one is shared with you, it shows here.'));
  }
  return element('div', { class: 'card rows' },
    element('ul', { class: 'hlist', 'aria-label': 'Share history' }, pane.lines.map((l) => element('li', { class: 'hrow', 'data-history': l.id },
      element('div', { class: 'grow min0' },
        element('div', { class: 'strong' }, l.what),
        element('div', { class: 'd' }, `${l.item} · ${l.who}`)),
      element('time', { class: 'd', datetime: l.at || null }, l.when)))),
    element('div', { class: 'hfoot row-c' },
      element('span', { class: 'muted grow' }, `${pane.lines.length} of ${pane.total}`),
      pane.more ? button(pane.loadingMore ? 'Reading…' : 'Show more', 'outline sm', more, { disabled: pane.loadingMore }) : null));
}
