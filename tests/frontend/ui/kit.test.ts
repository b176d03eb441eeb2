// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { ICONS, icon } from '../../../frontend/ui/icons';
import { append_children, button, element, fill_template, icon_button, logo, notice, replace_children, ring_chart } from '../../../frontend/ui/kit';
import { make_translator, translate, translate_v2 } from '../../../frontend/ui/catalogue';

describe('element builder', () => {
  it('applies the attribute rules in order', () => {
    const input = element('input', { disabled: false, value: 0, 'data-x': true, class: 'field', title: '' });
    expect(input.disabled).toBe(false);
    expect(input.hasAttribute('disabled')).toBe(false);
    expect(input.value).toBe('0');
    expect(input.getAttribute('data-x')).toBe('');
    expect(input.getAttribute('title')).toBe('');
    expect(input.className).toBe('field');
    const details = element('details', { open: true });
    expect(details.open).toBe(true);
    expect(details.getAttribute('open')).toBe('');
    const box = element('input', { type: 'checkbox', checked: true });
    expect(box.checked).toBe(true);
    expect(box.hasAttribute('checked')).toBe(false);
  });

  it('turns function values into listeners whatever the key case', () => {
    const a = vi.fn();
    const b = vi.fn();
    const el = element('button', { onclick: a, onClick: b });
    el.click();
    expect(a).toHaveBeenCalledOnce();
    expect(b).toHaveBeenCalledOnce();
  });

  it.each([
    ['style', { style: 'color:red' }, 'No inline style (CSP): set element.style instead.'],
    ['an inline handler', { onclick: 'alert(1)' }, /event handler must be a function/],
    ['a script address', { href: 'javascript:alert(1)' }, /Refused href address \(javascript:\)/],
    ['a hidden script address', { href: ' jav\tascript:alert(1)' }, /Refused href/],
    ['a data page', { href: 'data:text/html,<p>' }, /Refused href/],
  ])('refuses %s', (_name, attrs, message) => {
    expect(() => element('a', attrs)).toThrow(message);
  });

  it('lets through https, relative and image data addresses', () => {
    expect(element('a', { href: 'https://console.orbiline.example/x' }).getAttribute('href')).toBe('https://console.orbiline.example/x');
    expect(element('a', { href: '/account' }).getAttribute('href')).toBe('/account');
    expect(element('img', { src: 'data:image/svg+xml,%3Csvg%2F%3E' }).getAttribute('src')).toMatch(/^data:image/);
    expect(() => element('a', { href: 'data:image/png;base64,AA' })).toThrow(/Refused/);
  });

  it('appends children by the child rules, and shows markup as text', () => {
    const host = element('div', null, 'a', 0, null, undefined, false, ['b', ['c', element('i')]], '<b>x</b>');
    expect(host.childNodes).toHaveLength(6);
    expect(host.textContent).toBe('a0bc<b>x</b>');
    expect(host.querySelector('b')).toBeNull();
    replace_children(host, 'only');
    expect(host.textContent).toBe('only');
    append_children(host, [1, [2]]);
    expect(host.textContent).toBe('only12');
  });
});

describe('helpers', () => {
  it('button: type, classes, icon first, handler called with nothing', () => {
    const click = vi.fn();
    const b = button('Connect', 'primary lg', click, { icon: 'globe', title: 't', label: 'Connect now' });
    expect(b.type).toBe('button');
    expect(b.className).toBe('btn primary lg');
    expect(b.firstElementChild?.tagName.toLowerCase()).toBe('svg');
    expect(b.firstElementChild?.getAttribute('width')).toBe('18');
    expect(b.getAttribute('aria-label')).toBe('Connect now');
    b.click();
    expect(click).toHaveBeenCalledWith();
  });

  it('icon_button: pressed only when given', () => {
    expect(icon_button('star', 'Favourite').hasAttribute('aria-pressed')).toBe(false);
    const b = icon_button('star', 'Favourite', null, { pressed: false, tone: 'starred' });
    expect(b.getAttribute('aria-pressed')).toBe('false');
    expect(b.className).toBe('ib starred');
    expect(b.title).toBe('Favourite');
  });

  it('notice: an alert only for danger', () => {
    expect(notice('danger', 'x', 'Refused', 'body').getAttribute('role')).toBe('alert');
    const n = notice('warn', 'alert', null, 'Only the body');
    expect(n.hasAttribute('role')).toBe(false);
    expect(n.querySelector('strong')).toBeNull();
    expect(n.textContent).toBe('Only the body');
  });

  it('fill_template and the catalogue keep unknown placeholders', () => {
    expect(fill_template('{count} waiting')).toBe('{count} waiting');
    expect(fill_template('{count} waiting', { count: 3 })).toBe('3 waiting');
    expect(fill_template('{toString}', {})).toBe('{toString}');
    expect(translate('account.consent.selected', { count: 3 })).toBe('Selected: 3');
    expect(translate('account.consent.net_this')).toBe('Only this network ({network})');
    expect(translate('account.consent.title', { agent: '<b>x</b>', extra: 1 })).toBe('<b>x</b> wants to use your vault');
    expect(make_translator('de')('account.agents.deny')).toBe('Deny');
    expect(translate('account.consent.ask_locked')).toContain('This item’s own setting');
  });

  it('translate_v2 reads only the second-generation group; digits and null parameters', () => {
    expect(translate_v2('account.vidor.v2.waiting.some', { count: 9 })).toBe('9 waiting for you');
    expect(translate_v2('account.vidor.v2.waiting.some', { count: null })).toBe('{count} waiting for you');
    expect(translate_v2('account.consent.approve')).toBe('account.consent.approve');
    expect(translate_v2('account.vidor.v2.profile.orgs', { count: 2 })).toBe('2 organisations');
  });
});

describe('icons, ring chart, logo', () => {
  it('draws an icon in its frame; an unknown name draws an empty frame', () => {
    const svg = icon('lock', 24, 2);
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('stroke-width')).toBe('2');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.childNodes.length).toBeGreaterThan(0);
    const none = icon('nope');
    expect(none.childNodes).toHaveLength(0);
    expect(none.getAttribute('width')).toBe('20');
    expect(Object.keys(ICONS)).toContain('shieldCheck');
  });

  it('ring chart: no arc for an empty segment, the gap between two', () => {
    const svg = ring_chart(84, 10, [{ cls: 'seg-pos', from: 0, len: 0.5 }, { cls: 'seg-neg', from: 0.5, len: 0 }, { cls: 'seg-cau', from: 0.5, len: 0.5 }], { gap: 2 });
    const circles = [...svg.querySelectorAll('circle')];
    expect(circles.map((c) => c.getAttribute('class'))).toEqual(['track', 'seg-pos', 'seg-cau']);
    const r = 84 / 2 - 5;
    const circ = 2 * Math.PI * r;
    expect(circles[1].getAttribute('stroke-dasharray')).toBe(`${(0.5 * circ - 2).toFixed(2)} ${circ.toFixed(2)}`);
    expect(circles[2].getAttribute('stroke-dashoffset')).toBe((-0.5 * circ).toFixed(2));
    expect(circles[1].getAttribute('transform')).toBe('rotate(-90 42 42)');
    const round = ring_chart(40, 4, [{ cls: 'seg-pri', from: 0, len: 1 }], { round: true });
    expect(round.querySelectorAll('circle')[1].getAttribute('r')).toBe(String(40 / 2 - 2 - 0.5));
    expect(round.querySelectorAll('circle')[1].getAttribute('stroke-linecap')).toBe('round');
  });

  it('logo: light image, dark source, no dragging', () => {
    const pic = logo(96, 'Quorel Vidor');
    expect(pic.dataset.size).toBe('96');
    expect(pic.querySelector('source')?.getAttribute('media')).toBe('(prefers-color-scheme: dark)');
    const img = pic.querySelector('img') as HTMLImageElement;
    expect(img.alt).toBe('Quorel Vidor');
    expect(img.getAttribute('draggable')).toBe('false');
    expect(img.getAttribute('src')).not.toBe(pic.querySelector('source')?.getAttribute('srcset'));
  });
});

describe('generator view', async () => {
  const { generator_screen, update_generator_in_place } = await import('../../../frontend/screens/generator');
  const policy = {
    default_length: 20, min_length: 8, max_length: 128, classes: ['lower', 'upper', 'digits'], default_classes: ['lower'], symbols: '',
    passphrase: { min_words: 3, max_words: 12, default_words: 5, separator: '-' },
  };
  const state = (extra = {}) => ({
    policy, mode: 'password' as const, value: 'x'.repeat(60), hidden: true, length: 100, words: 5, classes: ['lower'],
    strength: { bits: 95, label: 'Strong', tone: 'success' as const, percent: 68 }, copied: false, error: null, ...extra,
  });
  const actions = () => ({ mode: vi.fn(), length: vi.fn(), words: vi.fn(), toggleClass: vi.fn(), hide: vi.fn(), another: vi.fn(), copy: vi.fn() });

  it('hides a long value behind 40 bullets, caps the slider at 64 and offers only the allowed kinds', () => {
    const host = element('div');
    const a = actions();
    generator_screen(host, state(), a);
    expect(host.querySelector('[data-gen-value]')?.textContent).toBe('•'.repeat(40));
    const range = host.querySelector('input[type=range]') as HTMLInputElement;
    expect([range.min, range.max, range.value]).toEqual(['8', '64', '64']);
    expect([...host.querySelectorAll('.chk')].map((l) => l.textContent)).toEqual(['a–z', 'A–Z', '0–9']);
    expect((host.querySelector('.bar') as HTMLElement).style.width).toBe('68%');
    expect(host.querySelector('.strength')?.textContent).toContain('Strong · about 95 bits');
    expect(host.querySelector('[aria-label=Show]')).not.toBeNull();
    range.value = '30';
    range.dispatchEvent(new Event('input'));
    expect(a.length).toHaveBeenLastCalledWith(30, false);
    range.dispatchEvent(new Event('change'));
    expect(a.length).toHaveBeenLastCalledWith(30, true);
    update_generator_in_place(host, state({ value: 'abc', hidden: false, copied: true }));
    expect(host.querySelector('[data-gen-value]')?.textContent).toBe('abc');
    expect(host.querySelector('.strength')?.textContent).toContain('Copied — the clipboard clears in 30 s');
  });

  it('without a policy says why; with an empty value Copy is off', () => {
    const host = element('div');
    generator_screen(host, state({ policy: null }), actions());
    expect(host.textContent).toContain('Not available — the generator follows your organisation’s policy');
    generator_screen(host, state({ value: '', mode: 'passphrase' }), actions());
    expect(([...host.querySelectorAll('button')].find((b) => b.textContent === 'Copy') as HTMLButtonElement).disabled).toBe(true);
    expect(host.textContent).toContain('set by your organisation');
    expect(host.querySelector('[aria-pressed=true]')?.textContent).toBe('Passphrase');
  });
});
