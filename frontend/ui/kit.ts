// The small kit every first-generation screen is drawn with: an element
// builder that keeps the page within its content-security policy (no inline
// style, no inline handler, no script URL), and the few helpers built on it.
// The kit holds no state.
import { icon } from './icons';

export type Child = Node | string | number | null | undefined | false | Child[];
export type Attrs = Record<string, unknown>;

const PROPERTY_FLAGS = new Set(['checked', 'disabled', 'hidden', 'selected', 'open']);
const FLAG_ATTRIBUTES = new Set(['disabled', 'hidden', 'open']);
const URL_KEYS = new Set(['href', 'src', 'action', 'formaction', 'srcset', 'poster', 'xlink:href']);

/**
 * Only addresses that cannot run script get through: https pages (and the
 * page's own relative ones), mail and phone links, and data images on img and
 * source elements. Anything else, `javascript:` first, is refused loudly: a
 * screen never builds one on purpose.
 */
function checkedUrl(tag: string, key: string, text: string): string {
  const trimmed = text.replace(/[\u0000-\u0020\u007f]/g, '');
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(trimmed)?.[1]?.toLowerCase();
  if (scheme === undefined) return text;
  if (scheme === 'https' || scheme === 'mailto' || scheme === 'tel') return text;
  if (scheme === 'data' && (tag === 'img' || tag === 'source') && /^data:image\//i.test(trimmed)) return text;
  throw new Error(`Refused ${key} address (${scheme}:) on <${tag}>.`);
}

/** Sets one attribute by the builder's rules. */
function setAttribute(el: HTMLElement, key: string, value: unknown): void {
  if (value === null || value === undefined || value === false) return;
  if (key === 'style') throw new Error('No inline style (CSP): set element.style instead.');
  if (typeof value === 'function') {
    el.addEventListener(key.replace(/^on/i, '').toLowerCase(), value as EventListener);
    return;
  }
  if (/^on/i.test(key)) throw new Error(`Refused ${key}: an event handler must be a function.`);
  if (key === 'class') {
    el.className = String(value);
    return;
  }
  if (key === 'value' && 'value' in el) {
    (el as HTMLInputElement).value = String(value);
    return;
  }
  if (PROPERTY_FLAGS.has(key)) {
    (el as unknown as Record<string, boolean>)[key] = Boolean(value);
    if (FLAG_ATTRIBUTES.has(key) && value) el.setAttribute(key, '');
    return;
  }
  const text = value === true ? '' : String(value);
  el.setAttribute(key, URL_KEYS.has(key.toLowerCase()) ? checkedUrl(el.tagName.toLowerCase(), key, text) : text);
}

export function append_children(node: Node, children: Child[]): Node {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append_children(node, c);
    else if (typeof c === 'string' || typeof c === 'number') node.appendChild(document.createTextNode(String(c)));
    else node.appendChild(c);
  }
  return node;
}

export function replace_children(node: Node, ...children: Child[]): Node {
  while (node.firstChild) node.removeChild(node.firstChild);
  return append_children(node, children);
}

export function element<K extends keyof HTMLElementTagNameMap>(tag: K, attrs?: Attrs | null, ...children: Child[]): HTMLElementTagNameMap[K];
export function element(tag: string, attrs?: Attrs | null, ...children: Child[]): HTMLElement;
export function element(tag: string, attrs: Attrs | null = null, ...children: Child[]): HTMLElement {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) setAttribute(el, key, value);
  append_children(el, children);
  return el;
}

export interface ButtonOptions { disabled?: boolean; title?: string; label?: string; icon?: string }

export function button(label: Child, variant = '', onClick?: (() => void) | null, options: ButtonOptions = {}): HTMLButtonElement {
  return element('button', {
    type: 'button',
    class: variant ? `btn ${variant}` : 'btn',
    disabled: options.disabled,
    title: options.title,
    'aria-label': options.label,
    onclick: onClick ? () => onClick() : null,
  }, options.icon ? icon(options.icon, 18) : null, label);
}

export interface IconButtonOptions { tone?: string; pressed?: boolean; disabled?: boolean }

export function icon_button(name: string, label: string, onClick?: (() => void) | null, options: IconButtonOptions = {}): HTMLButtonElement {
  return element('button', {
    type: 'button',
    class: options.tone ? `ib ${options.tone}` : 'ib',
    'aria-label': label,
    title: label,
    'aria-pressed': options.pressed === undefined ? null : String(options.pressed),
    disabled: options.disabled,
    onclick: onClick ? () => onClick() : null,
  }, icon(name, 20));
}

export type NoticeTone = 'neutral' | 'info' | 'warn' | 'danger';

export function notice(tone: NoticeTone, iconName: string, title: Child, ...body: Child[]): HTMLDivElement {
  return element('div', { class: `notice ${tone}`, role: tone === 'danger' ? 'alert' : null },
    icon(iconName, 20),
    element('div', null, title ? element('strong', null, title) : null, title && body.length ? ' ' : null, body));
}

export function spinner(): HTMLSpanElement {
  return element('span', { class: 'spin', 'aria-hidden': 'true' });
}

/** Fills `{name}` placeholders from own properties of the parameters; unknown ones stay. */
export function fill_template(text: string, params: Record<string, unknown> = {}): string {
  return text.replace(/\{([a-z_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole);
}

export interface RingSegment { cls: string; from: number; len: number }

const SVG = 'http://www.w3.org/2000/svg';

export function ring_chart(size: number, stroke: number, segments: RingSegment[], options: { round?: boolean; gap?: number } = {}): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  const set = (el: Element, attrs: Record<string, string | number>) => {
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  };
  set(svg, { class: 'i ring', width: size, height: size, viewBox: `0 0 ${size} ${size}`, 'aria-hidden': 'true' });
  const c = size / 2;
  const r = size / 2 - stroke / 2 - (options.round ? 0.5 : 0);
  const circumference = 2 * Math.PI * r;
  const circle = (cls: string) => {
    const el = document.createElementNS(SVG, 'circle');
    set(el, { class: cls, cx: c, cy: c, r, fill: 'none', 'stroke-width': stroke });
    return el;
  };
  svg.appendChild(circle('track'));
  for (const s of segments) {
    if (!(s.len > 0)) continue;
    const el = circle(s.cls);
    const dash = Math.max(0, s.len * circumference - (options.gap ?? 0));
    set(el, {
      'stroke-dasharray': `${dash.toFixed(2)} ${circumference.toFixed(2)}`,
      'stroke-dashoffset': (-s.from * circumference).toFixed(2),
      transform: `rotate(-90 ${c} ${c})`,
    });
    if (options.round) el.setAttribute('stroke-linecap', 'round');
    svg.appendChild(el);
  }
  return svg;
}

// The mark: a violet-to-pink shape, a blue arc and a small badge with a tick,
// on a 1024 square; the dark artwork uses lighter tints of the same colours.
function logoArt(dark: boolean): string {
  const [a, b, arc, badge, tick] = dark
    ? ['#C17FD3', '#F06BBE', '#5CC3EE', '#2FC593', '#0A0F1C']
    : ['#9B4FB0', '#E83AA5', '#29A9E0', '#0B7A55', '#FFFFFF'];
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024">`
    + `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs>`
    + `<path d="M512 112c-96 64-208 96-320 96v256c0 224 136 376 320 448 184-72 320-224 320-448V208c-112 0-224-32-320-96z" fill="url(#g)"/>`
    + `<path d="M352 520a160 160 0 0 1 320 0" fill="none" stroke="${arc}" stroke-width="64" stroke-linecap="round"/>`
    + `<circle cx="752" cy="760" r="136" fill="${badge}"/>`
    + `<path d="M690 762l44 44 84-92" fill="none" stroke="${tick}" stroke-width="40" stroke-linecap="round" stroke-linejoin="round"/>`
    + `</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

let art: { light: string; dark: string } | null = null;

export const LOGO_SIZES = { titlebar: 16, side: 30, welcome: 96, pairing: 56, lock: 80, strip: 40, about: 96 } as const;

export function logo(size: number, alt = ''): HTMLPictureElement {
  art ??= { light: logoArt(false), dark: logoArt(true) };
  return element('picture', { class: 'logo', 'data-logo': 'e1', 'data-size': size },
    element('source', { media: '(prefers-color-scheme: dark)', srcset: art.dark }),
    element('img', { src: art.light, width: size, height: size, alt, draggable: 'false' }));
}

/** The title bar of a frameless window (macOS only); dragging it moves the window. */
export function title_bar(host: HTMLElement): void {
  replace_children(host,
    element('div', { class: 'tb', 'data-shell-drag-region': '' },
      element('span', { class: 'tt', 'data-shell-drag-region': '' }, logo(LOGO_SIZES.titlebar), 'Quorel Vidor')));
}
