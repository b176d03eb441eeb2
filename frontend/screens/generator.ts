// The password generator view. The controller keeps its state and answers
// its actions; the values and their strength come from the generator logic.
import type { GeneratorPolicy, Strength } from '../logic/generator';
import { icon } from '../ui/icons';
import { button, element, icon_button, replace_children, type Child } from '../ui/kit';

export interface GeneratorState {
  policy: GeneratorPolicy | null;
  mode: 'password' | 'passphrase';
  value: string;
  hidden: boolean;
  length: number;
  words: number;
  classes: string[];
  strength: Strength | null;
  copied: boolean;
  error: string | null;
}

export interface GeneratorActions {
  mode(m: 'password' | 'passphrase'): void;
  length(n: number, final: boolean): void;
  words(n: number, final: boolean): void;
  toggleClass(kind: string, on: boolean): void;
  hide(): void;
  another(): void;
  copy(): void;
}

const CLASS_LABELS: [string, string][] = [['lower', 'a–z'], ['upper', 'A–Z'], ['digits', '0–9'], ['symbols', '!#$%']];

export function shownValue(value: string, hidden: boolean): string {
  return hidden ? '•'.repeat(Math.min(value.length, 40)) : value;
}

export function strength_line(strength: Strength | null, copied: boolean): HTMLElement {
  const bar = element('span', { class: `bar tone-${strength ? strength.tone : 'danger'}` });
  bar.style.width = `${strength ? strength.percent : 0}%`;
  return element('div', { class: 'strength' },
    element('span', { class: 'meter', role: 'meter', 'aria-label': 'Strength', 'aria-valuemin': 0, 'aria-valuemax': 100,
      'aria-valuenow': strength ? strength.percent : 0 }, bar),
    strength ? element('span', { class: `tone-${strength.tone}` }, strength.label) : null,
    strength ? ` · about ${strength.bits} bits` : null,
    copied ? element('span', { class: 'tone-success row-c' }, ' · ', icon('check', 14), 'Copied — the clipboard clears in 30 s') : null);
}

function slider(label: string, value: number, min: number, max: number, move: (n: number, final: boolean) => void): HTMLElement {
  const shown = element('span', { class: 'mono' }, value);
  const input = element('input', {
    type: 'range', min, max, step: 1, value, 'aria-label': label,
    oninput: (e: Event) => { const n = Number((e.target as HTMLInputElement).value); shown.textContent = String(n); move(n, false); },
    onchange: (e: Event) => move(Number((e.target as HTMLInputElement).value), true),
  });
  return element('div', { class: 'gopt' }, element('span', { class: 'l' }, label), shown, input);
}

export function generator_screen(host: HTMLElement, s: GeneratorState, a: GeneratorActions, extra: Child = null): void {
  const toolbar = element('div', { class: 'toolbar' },
    element('h2', { class: 't-headline row-c' }, icon('wand', 20), 'Password generator'),
    element('span', { class: 'grow' }), extra);
  const p = s.policy;
  if (!p) {
    replace_children(host, toolbar, element('div', { class: 'gen' }, element('div', { class: 'narrow' },
      element('p', { class: 'foot' }, 'Not available — the generator follows your organisation’s policy, which your vault serves once this computer is connected.'))));
    return;
  }
  const seg = (label: string, m: 'password' | 'passphrase') =>
    element('button', { type: 'button', 'aria-pressed': String(s.mode === m), onclick: () => a.mode(m) }, label);
  const options = s.mode === 'password'
    ? [
      slider('Length', Math.min(s.length || p.min_length, p.max_length, 64), p.min_length, Math.min(p.max_length, 64), (n, f) => a.length(n, f)),
      element('div', { class: 'gopt' }, element('span', { class: 'l' }, 'Use'),
        CLASS_LABELS.filter(([k]) => p.classes.includes(k)).map(([k, text]) => element('label', { class: 'chk' },
          element('input', { type: 'checkbox', checked: s.classes.includes(k), onchange: (e: Event) => a.toggleClass(k, (e.target as HTMLInputElement).checked) }),
          text))),
    ]
    : [
      slider('Words', Math.min(Math.max(s.words, p.passphrase.min_words), p.passphrase.max_words), p.passphrase.min_words, p.passphrase.max_words, (n, f) => a.words(n, f)),
      element('div', { class: 'gopt' }, element('span', { class: 'l' }, 'Separator'),
        element('span', { class: 'mono' }, p.passphrase.separator), element('span', { class: 'muted' }, 'set by your organisation')),
    ];
  replace_children(host, toolbar, element('div', { class: 'gen' }, element('div', { class: 'narrow' },
    element('div', { class: 'seg', role: 'group', 'aria-label': 'Kind' }, seg('Characters', 'password'), seg('Passphrase', 'passphrase')),
    element('div', { class: 'card out' },
      element('div', { class: 'val mono', 'aria-live': 'polite', 'data-gen-value': '' }, shownValue(s.value, s.hidden)),
      s.hidden ? icon_button('eye', 'Show', a.hide) : icon_button('eyeOff', 'Hide', a.hide),
      icon_button('refresh', 'Make another', a.another),
      button('Copy', 'primary', a.copy, { icon: 'copy', disabled: s.value === '' })),
    element('div', { 'data-gen-strength': '' }, strength_line(s.strength, s.copied)),
    s.error ? element('div', { class: 'err', role: 'alert' }, s.error) : null,
    element('div', { class: 'card gopts' }, options),
    element('p', { class: 'foot' },
      `Made on this computer with its secure random source, under your organisation’s policy (length ${p.min_length}–${p.max_length}; passphrases ${p.passphrase.min_words}–${p.passphrase.max_words} words). Nothing is sent. The generator works while the vault is locked.`))));
}

/** While a slider moves: only the value and the strength line change in place. */
export function update_generator_in_place(host: HTMLElement, s: GeneratorState): void {
  const value = host.querySelector('[data-gen-value]');
  if (value) value.textContent = shownValue(s.value, s.hidden);
  const line = host.querySelector('[data-gen-strength]');
  if (line) replace_children(line, strength_line(s.strength, s.copied));
}
