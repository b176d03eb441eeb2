// The small overlays every screen uses: the toast, the phone-approval sheet
// and the confirm dialog. Each draws into its own element of the skeleton and
// shows or hides it.
import { formatCountdown } from '../logic/generator';
import { icon } from '../ui/icons';
import { button, element, notice, replace_children, spinner } from '../ui/kit';

export type ToastTone = 'ok' | 'warn' | null;

export type ToastModel =
  | { kind: 'info'; text: string; tone: ToastTone }
  /** A copied secret: what it was, the seconds until the clipboard clears and the part of the time left. */
  | { kind: 'clipboard'; what: string; left: number; fraction: number }
  | { kind: 'cleared' };

/** The clipboard's time left: minutes and seconds from a minute up, else the seconds. */
export const clipboardLeft = (seconds: number) => (seconds >= 60 ? formatCountdown(seconds) : `${Math.max(0, Math.trunc(seconds))} s`);

export function toast_view(host: HTMLElement, t: ToastModel | null): void {
  host.hidden = !t;
  if (!t) {
    replace_children(host);
    host.className = 'toast';
    return;
  }
  if (t.kind === 'clipboard') {
    host.className = 'toast ok';
    const bar = element('span', { class: 'bar' });
    bar.style.width = `${Math.round(Math.min(1, Math.max(0, t.fraction)) * 100)}%`;
    replace_children(host, icon('check', 18),
      element('span', { class: 'grow' }, `Copied the ${t.what} — the clipboard clears in `,
        element('b', { class: 'mono', 'data-clip': '' }, clipboardLeft(t.left))),
      bar);
    return;
  }
  if (t.kind === 'cleared') {
    host.className = 'toast ok';
    replace_children(host, icon('check', 18), element('span', { class: 'grow' }, 'Clipboard cleared.'));
    return;
  }
  host.className = t.tone ? `toast ${t.tone}` : 'toast';
  replace_children(host, icon(t.tone === 'warn' ? 'alert' : 'lock', 18), element('span', { class: 'grow' }, t.text));
}

export interface SheetModel {
  title: string;
  why: string;
  number: string | null;
  text: string;
  refused: boolean;
  error: string | null;
}

export function sheet_view(host: HTMLElement, s: SheetModel | null, a: { cancel(): void; retry(): void }): void {
  host.hidden = !s;
  if (!s) {
    replace_children(host);
    return;
  }
  const settled = s.refused || s.error !== null;
  const asked = s.number !== null || s.text !== '';
  let body: (HTMLElement | null)[];
  if (s.refused) body = [notice('danger', 'x', 'Refused on your phone', 'Nothing was shown or copied.')];
  else if (s.error !== null) body = [notice('danger', 'alert', 'That did not work', s.error)];
  else {
    body = [
      s.number !== null ? element('div', { class: 'nbox t-number', 'aria-label': `The number is ${s.number}` }, s.number) : null,
      s.text ? element('p', null, s.text) : null,
      element('p', { class: 'foot row-c' }, spinner(), asked ? 'Waiting for your phone…' : 'Asking your vault…'),
    ];
  }
  const dialog = element('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': s.title },
    element('p', { class: 't-over row-c' }, icon('phone', 16), 'Approve on your phone'),
    element('h2', { class: 't-title' }, s.title),
    s.why ? element('p', { class: 'muted' }, s.why) : null,
    body,
    element('div', { class: 'btns' },
      settled ? button('Try again', 'primary', a.retry, { icon: 'refresh' }) : null,
      button(settled ? 'Close' : 'Cancel', 'outline', a.cancel)));
  replace_children(host, dialog);
}

export interface ConfirmModel { title: string; text: string; confirm: string; busy: boolean }

export function confirm_view(host: HTMLElement, c: ConfirmModel | null, a: { cancel(): void; confirm(): void }): void {
  host.hidden = !c;
  if (!c) {
    replace_children(host);
    return;
  }
  const cancel = button('Cancel', 'outline', a.cancel, { disabled: c.busy });
  const go = button(c.busy ? `${c.confirm}…` : c.confirm, 'danger', a.confirm, { icon: 'power', disabled: c.busy });
  if (c.busy) go.setAttribute('aria-busy', 'true');
  replace_children(host, element('div', {
    class: 'sheet', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'confirm-title', 'aria-describedby': 'confirm-text',
  },
  element('h2', { class: 't-title', id: 'confirm-title' }, c.title),
  element('p', { id: 'confirm-text' }, c.text),
  element('div', { class: 'btns end' }, cancel, go)));
  if (!c.busy) cancel.focus();
}
