// The kit's icon set: 24-unit drawings in the current text colour. Each
// icon is a table of shapes (never markup that would have to be parsed).
type Shape = ['path', string] | ['circle', number, number, number] | ['rect', number, number, number, number, number?];

const p = (d: string): Shape => ['path', d];
const c = (cx: number, cy: number, r: number): Shape => ['circle', cx, cy, r];
const r = (x: number, y: number, w: number, h: number, rx = 0): Shape => ['rect', x, y, w, h, rx];

export const ICONS: Record<string, Shape[]> = {
  grid: [r(3, 3, 7, 7, 1.5), r(14, 3, 7, 7, 1.5), r(3, 14, 7, 7, 1.5), r(14, 14, 7, 7, 1.5)],
  globe: [c(12, 12, 9), p('M3 12h18'), p('M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z')],
  server: [r(3, 4, 18, 7, 2), r(3, 13, 18, 7, 2), p('M7 7.5h.01'), p('M7 16.5h.01')],
  code: [p('M8 7l-5 5 5 5'), p('M16 7l5 5-5 5')],
  note: [p('M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z'), p('M14 3v6h6'), p('M8 13h8'), p('M8 17h5')],
  idcard: [r(2, 5, 20, 14, 2), c(8, 11, 2), p('M5.5 16c.6-1.5 1.5-2.2 2.5-2.2s1.9.7 2.5 2.2'), p('M14 10h5'), p('M14 14h4')],
  card: [r(2, 5, 20, 14, 2), p('M2 10h20'), p('M6 15h4')],
  search: [c(11, 11, 7), p('M20 20l-4-4')],
  lock: [r(4, 11, 16, 10, 2), p('M8 11V7a4 4 0 0 1 8 0v4')],
  unlock: [r(4, 11, 16, 10, 2), p('M8 11V7a4 4 0 0 1 7.8-1.2')],
  copy: [r(9, 9, 12, 12, 2), p('M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1')],
  star: [p('M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3 6.4 20.2l1.1-6.2L3 9.6l6.2-.9z')],
  starFilled: [p('M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3 6.4 20.2l1.1-6.2L3 9.6l6.2-.9z')],
  clock: [c(12, 12, 9), p('M12 7v5l3 2')],
  wand: [p('M4 20L15 9'), p('M13 7l4 4'), p('M18 3v3'), p('M16.5 4.5h3'), p('M6 4v2'), p('M5 5h2'), p('M20 14v2'), p('M19 15h2')],
  settings: [c(12, 12, 3.5), c(12, 12, 7), p('M12 2v3'), p('M12 19v3'), p('M2 12h3'), p('M19 12h3'), p('M4.9 4.9L7 7'), p('M17 17l2.1 2.1'), p('M4.9 19.1L7 17'), p('M17 7l2.1-2.1')],
  download: [p('M12 3v12'), p('M7 10l5 5 5-5'), p('M4 20h16')],
  upload: [p('M12 15V4'), p('M7 9l5-5 5 5'), p('M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4')],
  refresh: [p('M20 12a8 8 0 1 1-2.3-5.7'), p('M20 4v5h-5')],
  check: [p('M5 12.5l4.5 4.5L19 7.5')],
  x: [p('M6 6l12 12'), p('M18 6L6 18')],
  alert: [p('M12 3L2 20h20z'), p('M12 10v4'), p('M12 17h.01')],
  repeat: [p('M17 2l3 3-3 3'), p('M4 11V9a4 4 0 0 1 4-4h12'), p('M7 22l-3-3 3-3'), p('M20 13v2a4 4 0 0 1-4 4H4')],
  help: [c(12, 12, 9), p('M9.5 9.5a2.5 2.5 0 0 1 4.9.6c0 1.7-2.4 2.2-2.4 3.9'), p('M12 17h.01')],
  shield: [p('M12 3l8 3v6c0 5-3.4 8.2-8 9.5C7.4 20.2 4 17 4 12V6z')],
  shieldCheck: [p('M12 3l8 3v6c0 5-3.4 8.2-8 9.5C7.4 20.2 4 17 4 12V6z'), p('M8.5 12l2.5 2.5 4.5-5')],
  phone: [r(6, 2, 12, 20, 2.5), p('M11 18h2')],
  share: [c(18, 5, 2.5), c(6, 12, 2.5), c(18, 19, 2.5), p('M8.2 10.8l7.6-4.4'), p('M8.2 13.2l7.6 4.4')],
  users: [c(9, 8, 3.5), p('M2.5 20c.7-3.4 3.2-5.5 6.5-5.5s5.8 2.1 6.5 5.5'), p('M16 4.6a3.5 3.5 0 0 1 0 6.8'), p('M18 14.8c2 .7 3.2 2.6 3.5 5.2')],
  user: [c(12, 8, 4), p('M4 21c.8-4 3.9-6.5 8-6.5s7.2 2.5 8 6.5')],
  layers: [p('M12 3l9 5-9 5-9-5z'), p('M3 13l9 5 9-5'), p('M3 17.5l9 5 9-5')],
  external: [p('M14 4h6v6'), p('M20 4l-9 9'), p('M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5')],
  building: [r(5, 3, 14, 18, 1.5), p('M9 7h2'), p('M13 7h2'), p('M9 11h2'), p('M13 11h2'), p('M10 21v-4h4v4')],
  info: [c(12, 12, 9), p('M12 11v5'), p('M12 8h.01')],
  eye: [p('M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z'), c(12, 12, 3)],
  eyeOff: [p('M3 3l18 18'), p('M10.6 5.1A10 10 0 0 1 12 5c6.4 0 10 7 10 7a17 17 0 0 1-3.1 3.9'), p('M6.6 6.6C3.9 8.3 2 12 2 12s3.6 7 10 7c1.8 0 3.4-.5 4.7-1.3'), p('M9.9 9.9a3 3 0 0 0 4.2 4.2')],
  key: [c(8, 15, 4), p('M11 12l9-9'), p('M17 6l3 3'), p('M15 8l2 2')],
  power: [p('M12 3v9'), p('M6.3 6.3a8 8 0 1 0 11.4 0')],
  link: [p('M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1'), p('M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1')],
  wrench: [p('M14.7 6.3a4 4 0 0 0 5 5L21 10a6 6 0 0 1-7.6 6.1L7 22.5 3.5 19l6.4-6.4A6 6 0 0 1 16 5z')],
  fingerprint: [p('M6.5 18.5C5.6 16.6 5 14.4 5 12a7 7 0 0 1 14 0'), p('M9 20c-.6-1.7-1-3.5-1-5.5a4 4 0 0 1 8 0c0 1.9-.2 3.6-.6 5.2'), p('M12 14.5c0 2.6.4 4.8 1.2 6.5'), p('M18.8 15.5c-.1 1.1-.3 2.2-.6 3.2')],
  chevronLeft: [p('M15 5l-7 7 7 7')],
  laptop: [r(4, 5, 16, 11, 1.5), p('M2 19h20')],
  plus: [p('M12 5v14'), p('M5 12h14')],
  pencil: [p('M16.5 3.5l4 4L8 20H4v-4z'), p('M14 6l4 4')],
  trash: [p('M4 7h16'), p('M9 7V4h6v3'), p('M6 7l1 13a1 1 0 0 0 1 1h8a1 1 0 0 0 1-1l1-13'), p('M10 11v6'), p('M14 11v6')],
  house: [p('M3 11l9-7 9 7'), p('M5 9.5V20a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V9.5'), p('M10 21v-6h4v6')],
  bot: [r(4, 8, 16, 12, 3), p('M12 4v4'), c(12, 3.5, 1.2), p('M9 13v1.5'), p('M15 13v1.5'), p('M2 13v3'), p('M22 13v3')],
  // The import sources' marks: plain pictograms of our own for what each
  // source is (a browser, a computer's own store, a synced vault, a local
  // database…), one per source, in the text colour like every icon.
  'source-chrome': [r(3, 4, 18, 16, 2), p('M3 9h18'), p('M6.5 6.5h.01'), p('M9.5 6.5h.01'), p('M7 13h6'), p('M7 16h10')],
  'source-firefox': [r(3, 4, 18, 16, 2), p('M3 9h18'), c(12, 14.5, 3.2), p('M8.8 14.5h6.4')],
  'source-apple': [r(5, 5, 14, 10, 1.5), p('M3 19h18'), p('M10 10h4')],
  'source-bitwarden': [p('M7 18a4 4 0 0 1-.6-8 6 6 0 0 1 11.4 1.5A3.5 3.5 0 0 1 17.5 18z'), p('M12 11v4'), p('M10 13h4')],
  'source-onepassword': [r(3, 8, 18, 12, 2), p('M6 5h12'), p('M15 14h3')],
  'source-lastpass': [r(5, 4, 14, 17, 2), p('M9 4V3h6v1'), p('M8.5 10h7'), p('M8.5 14h7'), p('M8.5 18h4')],
  'source-dashlane': [p('M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'), p('M8 13h8')],
  'source-enpass': [r(3, 4, 18, 15, 2), c(12, 11.5, 3.5), p('M12 8v1'), p('M7 19v2'), p('M17 19v2')],
  'source-keepassxc': [p('M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3z'), p('M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6'), p('M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3')],
};

const SVG = 'http://www.w3.org/2000/svg';

export function icon(name: string, size = 20, stroke = 1.75): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  const attrs: Record<string, string> = {
    class: 'i', width: String(size), height: String(size), viewBox: '0 0 24 24', fill: 'none',
    stroke: 'currentColor', 'stroke-width': String(stroke), 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    'aria-hidden': 'true', focusable: 'false',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  const shapes = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : [];
  for (const shape of shapes) {
    const el = document.createElementNS(SVG, shape[0]);
    if (shape[0] === 'path') el.setAttribute('d', shape[1]);
    else if (shape[0] === 'circle') {
      el.setAttribute('cx', String(shape[1])); el.setAttribute('cy', String(shape[2])); el.setAttribute('r', String(shape[3]));
    } else {
      el.setAttribute('x', String(shape[1])); el.setAttribute('y', String(shape[2]));
      el.setAttribute('width', String(shape[3])); el.setAttribute('height', String(shape[4]));
      if (shape[5]) el.setAttribute('rx', String(shape[5]));
    }
    if (name === 'starFilled') el.setAttribute('fill', 'currentColor');
    svg.appendChild(el);
  }
  return svg;
}
