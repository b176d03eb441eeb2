// The overlays the controller places: the toast, the phone-approval sheet
// and the confirm dialog. Each draws into its own element of the skeleton and
// shows or hides it.
import { LOGO_SIZES, button, element, logo, notice, replace_children, spinner } from '../ui/kit';

export interface ToastModel { text: string; tone: 'ok' | 'warn' | null; clipboard?: boolean; fraction?: number | null }

export function toast_view(host: HTMLElement, t: ToastModel | null): void {
  host.hidden = !t;
  if (!t) {
    replace_children(host);
    return;
  }
  host.className = t.tone ? `toast ${t.tone}` : 'toast';
  const bar = t.fraction !== null && t.fraction !== undefined ? element('span', { class: 'bar' }) : null;
  if (bar) bar.style.width = `${Math.round((t.fraction as number) * 100)}%`;
  replace_children(host, element('span', { class: 'grow' }, t.text), bar);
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
  replace_children(host, element('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Approve on your phone' },
    element('div', { class: 'row-c' }, logo(LOGO_SIZES.strip, ''), element('div', null,
      element('p', { class: 't-over' }, 'Approve on your phone'), element('h2', { class: 't-title' }, s.title))),
    element('p', { class: 'muted' }, s.why),
    s.number !== null ? element('div', { class: 'nbox t-number', 'aria-label': `The number is ${s.number}` }, s.number) : null,
    s.text ? element('p', null, s.text) : null,
    s.refused ? notice('danger', 'x', 'Refused on your phone', 'Nothing was unlocked.') : null,
    s.error ? notice('danger', 'alert', 'That did not work', s.error) : null,
    !settled ? element('p', { class: 'foot row-c' }, spinner(), 'Waiting for your phone…') : null,
    element('div', { class: 'btns' },
      settled ? button('Try again', 'primary', a.retry, { icon: 'refresh' }) : null,
      button(settled ? 'Close' : 'Cancel', 'outline', a.cancel))));
}

export interface ConfirmModel { title: string; text: string; confirm: string; busyText: string; busy: boolean; danger?: boolean }

export function confirm_view(host: HTMLElement, c: ConfirmModel | null, a: { cancel(): void; confirm(): void }): void {
  host.hidden = !c;
  if (!c) {
    replace_children(host);
    return;
  }
  const cancel = button('Cancel', 'outline', a.cancel, { disabled: c.busy });
  replace_children(host, element('div', { class: 'sheet', role: 'alertdialog', 'aria-modal': 'true', 'aria-label': c.title },
    element('h2', { class: 't-title' }, c.title),
    element('p', null, c.text),
    element('div', { class: 'btns end' }, cancel,
      c.busy
        ? element('button', { type: 'button', class: `btn ${c.danger ? 'danger' : 'primary'}`, disabled: true, 'aria-busy': 'true' }, spinner(), c.busyText)
        : button(c.confirm, c.danger ? 'danger' : 'primary', a.confirm))));
  if (!c.busy) queueMicrotask(() => cancel.focus());
}
