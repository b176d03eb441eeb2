// The screens before this computer is connected: loading, welcome, sign-in
// in the browser, the number to tap on the phone, and a failed pairing. Each
// replaces its host's content; the controller keeps every value they show.
import { LOGO_SIZES, button, element, logo, notice, replace_children, spinner, type Child } from '../ui/kit';

const APP = 'Quorel Vidor';

function frame(host: HTMLElement, left: boolean, ...content: Child[]): void {
  replace_children(host, element('div', { class: 'solo' }, element('div', { class: left ? 'col left' : 'col' }, content)));
}

export function loading_screen(host: HTMLElement, text = 'Opening your vault…'): void {
  frame(host, false, element('p', { class: 'foot row-c' }, spinner(), text));
}

export interface WelcomeModel { version: string; error: string | null; busy: boolean; updatesHost: string }
export interface WelcomeActions { connect(): void; about(): void }

export function welcome_screen(host: HTMLElement, m: WelcomeModel, a: WelcomeActions): void {
  const step = (n: string, text: string) => element('div', { class: 'step' }, element('b', null, n), element('span', null, text));
  const connect = m.busy
    ? element('button', { type: 'button', class: 'btn primary lg wide', disabled: true, 'aria-busy': 'true' }, spinner(), 'Connecting…')
    : button('Connect', 'primary lg wide', a.connect, { icon: 'globe' });
  frame(host, false,
    logo(LOGO_SIZES.welcome, APP),
    element('h1', { class: 't-display' }, APP),
    element('p', { class: 'lead' }, 'Connect this computer to your Quorel vault. Your browser opens to sign in, then you tap a number on your phone.'),
    element('div', { class: 'steps' },
      step('1', 'Sign in in your browser — if you are already signed in, just approve.'),
      step('2', 'Tap the number this window shows on your Quorel Authenticator.'),
      step('3', 'Search and copy. The clipboard clears itself after 30 s.')),
    connect,
    m.error ? element('div', { class: 'err', role: 'alert' }, m.error) : null,
    element('p', { class: 'foot' }, `Version ${m.version} · updates from ${m.updatesHost}`),
    button('About and updates', 'ghost sm', a.about, { icon: 'info' }));
}

export function signin_screen(host: HTMLElement, m: { host: string }, a: { cancel(): void }): void {
  frame(host, false,
    logo(LOGO_SIZES.pairing, APP),
    element('div', { class: 'row-c t-title' }, spinner(), element('h1', { class: 't-title' }, 'Sign in in your browser…')),
    element('p', { class: 'lead' }, 'Your browser opened ', element('strong', null, m.host),
      '. Sign in there — or, if you are already signed in, just approve — then come back here.'),
    element('p', { class: 'foot' }, 'Quorel Vidor will list your vault’s items. Passwords, codes and secrets still need your phone each time you unlock.'),
    button('Cancel connecting', 'outline', a.cancel, { icon: 'x' }));
}

export interface PairModel { number: string | null; text: string; computer: string; refused: boolean }

export function pair_screen(host: HTMLElement, m: PairModel, a: { cancel(): void; retry(): void }): void {
  frame(host, true,
    logo(LOGO_SIZES.pairing, APP),
    element('h1', { class: 't-title' }, m.text),
    m.number !== null ? element('div', { class: 'nbox t-number', 'aria-label': `The number is ${m.number}` }, m.number) : null,
    element('p', { class: 'foot' }, 'Your phone asks: “Connect this computer to your passwords?” — ', element('strong', null, m.computer)),
    m.refused
      ? notice('danger', 'x', 'Refused on your phone', 'Nothing was connected and the new key was forgotten. Try again.')
      : element('p', { class: 'foot row-c' }, spinner(), 'Waiting for your phone…'),
    element('div', { class: 'btns' },
      m.refused ? button('Try again', 'primary', a.retry, { icon: 'refresh' }) : null,
      button('Cancel', 'outline', a.cancel)));
}

export interface PairErrorModel { title: string; detail: string | null; server: string; step: string }

export function pair_error_screen(host: HTMLElement, m: PairErrorModel, a: { retry(): void; back(): void }): void {
  frame(host, false,
    logo(LOGO_SIZES.pairing, APP),
    element('h1', { class: 't-title', role: 'alert' }, m.title),
    m.detail ? element('p', { class: 'lead' }, m.detail) : null,
    element('p', { class: 'foot' }, `Server: ${m.server} · stopped at: ${m.step}`),
    element('div', { class: 'btns' },
      button('Try again', 'primary', a.retry, { icon: 'refresh' }),
      button('Back', 'outline', a.back, { icon: 'chevronLeft' })));
}

const NOT_SWITCHED_ON = new Set(['not_enabled', 'discovery_failed', 'client_needed', 'registration_failed', 'http_404']);

/**
 * What a failed pairing says: by the error's code and the step it stopped at.
 * `general` words errors that are not the pairing's own.
 */
export function pairErrorWording(
  error: { step?: string; code?: string; message?: string } | null, host: string, general: string,
): { title: string; detail: string; step: string } {
  const isPairing = !!error && typeof error.step === 'string';
  const step = isPairing ? (error.step as string) : 'connecting';
  const code = isPairing ? error.code : undefined;
  if (code === 'network') {
    return {
      title: `Can’t reach ${host}.`, step,
      detail: step === 'discovery'
        ? 'Check this computer’s connection. If it is online, desktop sign-in may not be switched on for this server yet.'
        : 'Check this computer’s connection, then try again.',
    };
  }
  if ((step === 'discovery' || step === 'registration') && code && NOT_SWITCHED_ON.has(code)) {
    return {
      title: 'Desktop sign-in isn’t switched on for this Quorel server yet.', step,
      detail: `${host} does not offer the desktop app’s sign-in yet. Ask your administrator, or try again later.`,
    };
  }
  if (step === 'browser') return { title: 'Your browser could not be opened.', detail: error?.message ?? '', step };
  return { title: 'Connecting this computer stopped.', detail: isPairing ? error.message ?? '' : general, step };
}
