// The consent overlay: the person chooses what an agent may use, how, from
// where and for how long, and their phone approves it; then it waits for the
// phone and shows how the request ended. Every choice goes through the
// draft operations of the consent model and redraws the overlay, keeping the
// focused control, its selection and the scroll position.
import { bothNote, TURNS_ON_NOTE } from '../logic/agents';
import {
  applyToAll, canUseLocalItems, clearAll, deviceLabel, devicesOf, durationLabel, durationsOf, everyUseShown, filterItems, filterOptions,
  mustAskEveryUse, networkHeading, networkModesOf, networkThisText, newNetworkText, optionLabel, optionState, optionsOf, placeText,
  refusalText, selectAll, setEveryUse, setEveryUseAll, setOption, toggleItem,
  type Dimension, type Draft, type OfferedItem,
} from '../logic/consent';
import type { ConsentState } from '../app/agents';
import { translate as t } from '../ui/catalogue';
import { icon } from '../ui/icons';
import { button, element, notice, replace_children, spinner, type Child } from '../ui/kit';

export interface ConsentActions {
  draft(next: Draft, applied?: boolean): void;
  filter(next: ConsentState['filter']): void;
  approve(): void;
  deny(): void;
  close(): void;
  openInBrowser(): void;
}

const PROFILE_WORDS: Record<string, string> = { shared: 'account.profiles.shared', personal: 'account.profiles.personal' };

/** The second line of an item: its type and, for the vault's items, where it is kept. */
export function itemLine(item: OfferedItem): string {
  if (item.device_only) return item.item_type;
  const p = item.profile ?? {};
  const place = (typeof item.vidor?.name === 'string' && item.vidor.name)
    || (p.kind === 'organization' ? (typeof p.name === 'string' && p.name) || t('account.profiles.organisation') : t(PROFILE_WORDS[String(p.kind)] ?? PROFILE_WORDS.personal));
  return [item.item_type, place].filter((x) => x).join(' · ');
}

/** The disabled options of an item, grouped by why: "Terminal, SSH: Not offered for this item." */
export function refusalLines(item: OfferedItem, dimension: Dimension): string[] {
  const groups = new Map<string, string[]>();
  for (const value of optionsOf([item], dimension)) {
    const s = optionState(item, dimension, value);
    if (s.enabled) continue;
    const why = refusalText(s);
    groups.set(why, [...(groups.get(why) ?? []), optionLabel(value)]);
  }
  return [...groups].map(([why, names]) => `${names.join(', ')}: ${why}`);
}

export function selectedText(draft: Draft, items: readonly OfferedItem[]): string {
  const n = items.filter((i) => draft.chosen[i.item_id]).length;
  return n ? t('account.consent.selected', { count: n }) : 'Choose at least one item to approve.';
}

function who(c: ConsentState): HTMLElement {
  const r = c.request;
  const place = r.network?.place ? placeText(r.network.place, undefined) : '';
  const line = (label: string, ...value: Child[]) => element('div', { class: 'kv' }, element('span', { class: 'k' }, label), element('span', { class: 'v' }, ...value));
  return element('section', { class: 'cs-sec', 'aria-label': t('account.consent.who') },
    element('h3', { class: 't-over' }, t('account.consent.who')),
    line(t('account.consent.agent'), element('strong', null, r.client.name || 'An agent'),
      // An agent's name comes from its own registration: nothing vouches for it.
      r.client.name ? element('span', { class: 'd' }, ' ', t('account.consent.named_itself')) : null),
    r.client.app ? line(t('account.consent.app'), r.client.app) : null,
    line(t('account.consent.runs'), t(canUseLocalItems(r.client_class) ? 'account.consent.runs_local' : 'account.consent.runs_hosted')),
    r.network?.masked ? line(networkHeading(r), element('span', { class: 'mono' }, r.network.masked)) : null,
    place ? line(t('account.consent.place'), place, element('span', { class: 'd' }, ' IP geolocation by DB-IP')) : null);
}

function reask(c: ConsentState, a: ConsentActions): Child {
  const r = c.request;
  if (!r.existing_grant_id) return null;
  const choice = c.draft.network_choice ?? 'add';
  const radio = (value: 'add' | 'replace', label: string) => element('label', { class: 'chk' },
    element('input', { type: 'radio', name: 'cs-reask', 'data-k': `reask:${value}`, checked: choice === value,
      onchange: () => a.draft({ ...c.draft, network_choice: value }) }), label);
  return element('div', { class: 'notice warn' }, icon('link', 20), element('div', null,
    element('strong', null, newNetworkText(r)),
    element('p', null, t('account.consent.new_network_body', { agent: r.client.name || 'The agent' })),
    element('div', { class: 'btns' }, radio('add', t('account.consent.add_network')), radio('replace', t('account.consent.replace_network')))));
}

function chips(c: ConsentState, item: OfferedItem, dimension: Dimension, a: ConsentActions): Child {
  const offered = optionsOf([item], dimension);
  if (!offered.length) return null;
  const chosen = c.draft.chosen[item.item_id];
  const label = t(dimension === 'permissions' ? 'account.consent.permissions' : 'account.consent.channels');
  const lines = refusalLines(item, dimension);
  return element('div', { class: 'cs-opts' },
    element('span', { class: 'k' }, label),
    element('div', { class: 'chips', role: 'group', 'aria-label': label }, offered.map((value) => {
      const on = chosen[dimension].includes(value);
      return element('button', {
        type: 'button', class: 'chip', 'aria-pressed': String(on), disabled: !optionState(item, dimension, value).enabled && !on,
        'data-k': `${dimension}:${item.item_id}:${value}`,
        onclick: () => a.draft(setOption(c.draft, item, dimension, value, !on)),
      }, on ? icon('check', 14) : null, optionLabel(value));
    })),
    lines.map((l) => element('p', { class: 'd' }, l)));
}

function phoneChoice(c: ConsentState, item: OfferedItem, a: ConsentActions): HTMLElement {
  const every = everyUseShown(c.draft, item);
  const locked = mustAskEveryUse(item);
  const radio = (on: boolean, title: string, hint: string, disabled: boolean) => element('label', { class: 'cs-radio' },
    element('input', { type: 'radio', name: `cs-phone-${item.item_id}`, 'data-k': `phone:${item.item_id}:${on ? 'every' : 'period'}`,
      checked: every === on, disabled, onchange: () => a.draft(setEveryUse(c.draft, item, on)) }),
    element('span', null, element('span', { class: 'strong' }, title), element('span', { class: 'd' }, ' ', hint)));
  return element('div', { class: 'cs-opts' },
    element('span', { class: 'k' }, t('account.consent.ask_label')),
    element('div', { class: 'cs-radios' },
      radio(true, t('account.consent.ask_every'), t('account.consent.ask_every_hint'), false),
      radio(false, t('account.consent.ask_period'), t('account.consent.ask_period_hint'), locked)),
    locked ? element('p', { class: 'd' }, t('account.consent.ask_locked')) : null);
}

function itemRow(c: ConsentState, item: OfferedItem, chosenCount: number, a: ConsentActions): HTMLElement {
  const chosen = !!c.draft.chosen[item.item_id];
  return element('li', { class: chosen ? 'cs-item on' : 'cs-item', 'data-consent-item': item.item_id },
    element('label', { class: 'cs-head' },
      element('input', { type: 'checkbox', checked: chosen, disabled: item.unavailable && !chosen, 'data-k': `item:${item.item_id}`,
        onchange: () => a.draft(toggleItem(c.draft, item)) }),
      element('span', { class: 'grow min0' }, element('span', { class: 'strong' }, item.title || item.item_id),
        element('span', { class: 'd block' }, itemLine(item))),
      item.device_only ? element('span', { class: 'badge' }, icon('laptop', 12), 'Stays on this computer') : null),
    item.unavailable ? element('p', { class: 'd' }, t('account.consent.unavailable.not_for_agents')) : null,
    chosen ? element('div', { class: 'cs-body' },
      chips(c, item, 'permissions', a),
      chips(c, item, 'channels', a),
      phoneChoice(c, item, a),
      chosenCount > 1 ? element('div', null, button(t('account.consent.apply_all'), 'outline sm',
        () => a.draft(applyToAll(c.draft, item, c.items), true), {})) : null) : null);
}

function filters(c: ConsentState, a: ConsentActions): Child[] {
  const opts = filterOptions(c.items);
  const select = (key: 'type' | 'profile' | 'vidor', label: string, values: { value: string; label: string }[]) =>
    values.length > 1 ? element('label', { class: 'cs-filter' }, element('span', { class: 'd' }, label),
      element('select', { 'data-k': `filter:${key}`, onchange: (e: Event) => a.filter({ ...c.filter, [key]: (e.target as HTMLSelectElement).value }) },
        element('option', { value: '', selected: c.filter[key] === '' }, t('account.consent.filter_all')),
        values.map((v) => element('option', { value: v.value, selected: c.filter[key] === v.value }, v.label)))) : null;
  return [
    select('type', t('account.consent.filter_type'), opts.types.map((x) => ({ value: x, label: x }))),
    select('profile', t('account.consent.filter_profile'), opts.profiles.map((p) => ({
      value: p.key, label: p.kind === 'device' ? 'This computer' : p.name || t(p.kind === 'organization' ? 'account.profiles.organisation' : PROFILE_WORDS[p.kind] ?? PROFILE_WORDS.personal),
    }))),
    select('vidor', t('account.consent.filter_vidor'), opts.vidors.map((v) => ({ value: v.id, label: v.name || v.id }))),
  ];
}

function itemsSection(c: ConsentState, a: ConsentActions): HTMLElement {
  const heading = element('h3', { class: 't-over' }, t('account.consent.items'));
  if (!c.items.length) return element('section', { class: 'cs-sec' }, heading, element('p', { class: 'muted' }, t('account.consent.no_items')));
  const inView = filterItems(c.items, c.filter);
  const chosenCount = c.items.filter((i) => c.draft.chosen[i.item_id]).length;
  return element('section', { class: 'cs-sec', 'aria-label': t('account.consent.items') }, heading,
    element('div', { class: 'cs-tools' },
      element('div', { class: 'field cs-search' }, icon('search', 16),
        element('input', { type: 'search', placeholder: t('account.consent.search'), 'aria-label': t('account.consent.search'), value: c.filter.query,
          autocomplete: 'off', spellcheck: 'false', 'data-k': 'search', oninput: (e: Event) => a.filter({ ...c.filter, query: (e.target as HTMLInputElement).value }) })),
      filters(c, a),
      button(t('account.consent.select_all'), 'secondary sm', () => a.draft(selectAll(c.draft, inView)), { disabled: !inView.length }),
      chosenCount ? button(t('account.consent.clear'), 'outline sm', () => a.draft(clearAll(c.draft, c.items))) : null),
    c.applied ? element('p', { class: 'd' }, t('account.consent.applied')) : null,
    inView.length ? element('ul', { class: 'cs-items' }, inView.map((i) => itemRow(c, i, chosenCount, a)))
      : element('p', { class: 'muted' }, t('account.consent.none_match')));
}

function conditions(c: ConsentState, a: ConsentActions): HTMLElement {
  const r = c.request;
  const dr = c.draft;
  const set = (patch: Partial<Draft>) => a.draft({ ...dr, ...patch });
  const label = (text: string, control: Child, ...rest: Child[]) => element('div', { class: 'cs-cond' }, element('span', { class: 'k' }, text), control, ...rest);
  const modeLabel = (mode: string) => mode === 'this' ? networkThisText(r) : mode === 'chosen' ? t('account.consent.net_chosen') : mode === 'any' ? t('account.consent.net_any') : mode;
  const devices = devicesOf(r);
  return element('section', { class: 'cs-sec', 'aria-label': t('account.consent.conditions') },
    element('h3', { class: 't-over' }, t('account.consent.conditions')),
    label(t('account.share.duration'), element('select', { 'data-k': 'duration', onchange: (e: Event) => {
      const v = (e.target as HTMLSelectElement).value;
      set({ duration_days: v === '' ? null : Number(v) });
    } }, durationsOf(r.rules).map((days) => element('option', { value: days === null ? '' : String(days), selected: dr.duration_days === days }, durationLabel(days))))),
    label(t('account.consent.networks'), element('div', { class: 'cs-radios' }, networkModesOf(r.rules).map((mode) => element('label', { class: 'cs-radio' },
      element('input', { type: 'radio', name: 'cs-network', 'data-k': `network:${mode}`, checked: dr.network_mode === mode,
        onchange: () => set({ network_mode: mode }) }), element('span', null, modeLabel(mode)))))),
    dr.network_mode === 'chosen' ? element('div', { class: 'cs-cond' },
      element('textarea', { class: 'mono', rows: 3, 'data-k': 'cidrs', 'aria-label': t('account.consent.net_chosen'), spellcheck: 'false',
        value: dr.cidrs, oninput: (e: Event) => set({ cidrs: (e.target as HTMLTextAreaElement).value }) }),
      element('p', { class: 'd' }, t('account.consent.net_chosen_hint'))) : null,
    dr.network_mode === 'any' ? element('div', { class: 'cs-cond' },
      notice('warn', 'alert', null, t('account.consent.net_any_warning')),
      element('label', { class: 'chk' }, element('input', { type: 'checkbox', 'data-k': 'any-confirm', checked: dr.any_confirmed,
        onchange: () => set({ any_confirmed: !dr.any_confirmed }) }), t('account.consent.net_any_confirm'))) : null,
    label('Countries (optional)', element('input', { type: 'text', class: 'input', 'data-k': 'countries', value: dr.countries, autocomplete: 'off', spellcheck: 'false',
      'aria-label': 'Countries (optional)', oninput: (e: Event) => set({ countries: (e.target as HTMLInputElement).value }) }),
    element('p', { class: 'd' }, 'Two-letter country codes, separated by commas — for example IN, GB. Leave empty for any country.')),
    devices.length ? label(t('account.consent.devices'), element('select', { 'data-k': 'devices', onchange: (e: Event) => set({ devices: (e.target as HTMLSelectElement).value }) },
      devices.map((dv) => element('option', { value: dv.value, selected: dr.devices === dv.value }, deviceLabel(dv))))) : null,
    element('label', { class: 'cs-radio' }, element('input', { type: 'checkbox', 'data-k': 'every-use', checked: dr.approve_every_use,
      onchange: () => a.draft(setEveryUseAll(dr, !dr.approve_every_use)) }),
    element('span', null, element('span', { class: 'strong' }, t('account.consent.every_use')), element('span', { class: 'd block' }, t('account.consent.every_use_hint')))));
}

function waiting(c: ConsentState): HTMLElement {
  const number = c.started?.number;
  return element('div', { class: 'cs-wait', role: 'status', 'aria-live': 'polite', 'data-waiting-phone': c.started?.method ?? '' },
    element('h3', { class: 't-headline' }, t('account.consent.waiting_title')),
    number ? [element('p', null, t('account.consent.waiting_number')),
      element('div', { class: 'nbox t-number', 'data-number': number, 'aria-label': `The number is ${number}` }, number)]
      : element('p', null, t('account.consent.waiting_yes_no')),
    element('p', { class: 'muted' }, t('account.consent.waiting_open')),
    element('p', { class: 'foot row-c' }, spinner(), t('account.consent.waiting_ends')));
}

function settled(c: ConsentState): HTMLElement {
  const agent = c.request.client.name || 'The agent';
  if (c.status === 'approved') {
    return notice('info', 'check', t('account.consent.approved_title'),
      c.delivered ? `${agent} is connected.` : t('account.consent.approved_body', { agent }),
      !c.delivered && c.openOnWeb ? ` Your browser finishes connecting ${agent}. If you closed that tab, open it again.` : null);
  }
  if (c.status === 'denied') return notice('neutral', 'x', t('account.consent.denied_title'), t('account.consent.denied_body'));
  return notice('neutral', 'clock', t('account.consent.expired_title'), t('account.consent.expired_body'));
}

export function consent_overlay(host: HTMLElement, c: ConsentState | null, a: ConsentActions): void {
  host.hidden = !c;
  if (!c) {
    replace_children(host);
    return;
  }
  const doc = host.ownerDocument;
  const active = doc.activeElement as HTMLElement | null;
  const focusInside = !!active && host.contains(active);
  const key = focusInside ? active!.dataset.k ?? null : null;
  const sel = focusInside && active && 'selectionStart' in active
    ? [(active as HTMLInputElement).selectionStart, (active as HTMLInputElement).selectionEnd] as const : null;
  const scroll = host.querySelector('.cs-scroll')?.scrollTop ?? 0;

  const r = c.request;
  const agent = r.client.name || 'An agent';
  const title = element('h2', { id: 'consent-title', class: 't-title', tabindex: '-1' }, t('account.consent.title', { agent }));
  const choose = c.phase === 'choose';
  const both = bothNote(r);
  const scroller = element('div', { class: 'cs-scroll' },
    choose ? [who(c), reask(c, a), itemsSection(c, a), conditions(c, a),
      c.error ? element('div', { class: 'notice danger', role: 'alert', 'data-consent-error': '' }, icon('alert', 20), element('div', null, c.error)) : null]
      : c.phase === 'waiting' ? waiting(c) : settled(c));
  const actions = choose
    ? element('div', { class: 'btns cs-actions' },
      element('span', { class: 'grow d', 'aria-live': 'polite', 'data-selected-count': '' }, selectedText(c.draft, c.items)),
      button(t('account.agents.deny'), 'outline', a.deny, { disabled: c.busy }),
      button(c.busy ? t('account.consent.asking') : t('account.consent.approve'), 'primary', a.approve, { icon: 'phone', disabled: c.busy }))
    : element('div', { class: 'btns cs-actions' }, element('span', { class: 'grow' }),
      c.phase === 'settled' && c.status === 'approved' && c.openOnWeb ? button('Open in browser', 'primary', a.openInBrowser, { icon: 'link' }) : null,
      button('Close', 'outline', a.close));
  // The action buttons carry their keys like the body's controls, so a redraw keeps their focus.
  const buttons = [...actions.querySelectorAll('button')];
  if (choose) { buttons[0].dataset.k = 'deny'; buttons[1].dataset.k = 'approve'; }
  else for (const b of buttons) b.dataset.k = b.textContent === 'Close' ? 'close' : 'open-in-browser';

  replace_children(host, element('div', { class: 'sheet wide consent', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'consent-title', 'data-consent': r.id },
    element('div', { class: 'cs-top' },
      element('p', { class: 't-over row-c' }, icon('bot', 16), t('account.consent.page_title')),
      title,
      choose ? element('p', { class: 'muted' }, t('account.consent.subtitle')) : null,
      choose && both ? element('p', { class: 'muted' }, both) : null,
      choose && c.turnsOnAgentTools ? element('p', null, element('strong', null, TURNS_ON_NOTE)) : null),
    scroller,
    actions));

  scroller.scrollTop = scroll;
  const again = key ? host.querySelector<HTMLElement>(`[data-k="${CSS.escape(key)}"]`) : null;
  if (c.fresh || (focusInside && !again)) {
    c.fresh = false;
    title.focus();
  } else if (again) {
    again.focus();
    if (sel && 'setSelectionRange' in again && sel[0] !== null) {
      try { (again as HTMLInputElement).setSelectionRange(sel[0], sel[1]); } catch { /* not a text control */ }
    }
  }
}
