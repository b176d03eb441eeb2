// The agent channel's question to the person (pair a credential bridge, or
// let an agent use an item once), and the tap banner that shows the number
// a phone approval asks for.
import { promptTexts } from '../logic/consent';
import type { Tap } from '../logic/agents';
import type { ChannelPrompt } from '../app/agents';
import { icon } from '../ui/icons';
import { element, replace_children } from '../ui/kit';

/** A pairing code as the agent shows it: "123 456"; read aloud digit by digit. */
export const splitCode = (code: string) => `${code.slice(0, 3)} ${code.slice(3)}`;
export const spokenCode = (code: string) => [...code].join(' ');

export function agent_prompt_overlay(host: HTMLElement, state: { prompt: ChannelPrompt; busy: boolean } | null, a: { allow(): void; deny(): void }): void {
  host.hidden = !state;
  if (!state) {
    replace_children(host);
    return;
  }
  const p = state.prompt;
  const words = promptTexts(p as unknown as Record<string, unknown>);
  const deny = element('button', { type: 'button', class: 'btn outline', onclick: () => a.deny(), disabled: state.busy }, words.deny);
  replace_children(host, element('div', {
    class: 'sheet', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'agent-prompt-title', 'aria-describedby': 'agent-prompt-text',
    'data-agent-prompt': p.kind,
  },
  element('p', { class: 't-over row-c' }, icon('bot', 16), p.kind === 'pair' ? 'A credential bridge' : 'An agent asks'),
  element('h2', { id: 'agent-prompt-title', class: 't-title' }, words.title),
  element('p', { id: 'agent-prompt-text' }, words.text),
  p.kind === 'pair' && p.code
    ? element('div', { class: 'nbox t-number', 'data-pair-code': '', 'aria-label': spokenCode(p.code) }, splitCode(p.code)) : null,
  element('div', { class: 'btns end' }, deny,
    element('button', { type: 'button', class: 'btn primary', onclick: () => a.allow(), disabled: state.busy, 'aria-busy': state.busy ? 'true' : null },
      state.busy ? `${words.allow}…` : words.allow))));
  if (!state.busy) queueMicrotask(() => { if (deny.isConnected) deny.focus(); });
}

export function tap_banner(host: HTMLElement, tap: Tap | null): void {
  host.hidden = !tap;
  if (!tap) {
    replace_children(host);
    return;
  }
  if (tap.number !== undefined) {
    replace_children(host, element('div', { class: 'tapin' },
      element('span', { class: 'tapnum t-number', 'data-tap-number': String(tap.number) }, String(tap.number)),
      element('span', null, element('strong', { class: 'block' }, `Tap ${tap.number} on your phone`),
        tap.what ? element('span', null, `An agent asked to ${tap.what}.`) : null)));
    return;
  }
  replace_children(host, element('div', { class: 'tapin' }, icon('phone', 20),
    element('span', null, element('strong', { class: 'block' }, 'Approve it on your phone'), element('span', null, tap.text))));
}
