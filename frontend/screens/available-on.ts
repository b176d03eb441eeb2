// The "Available on" card of a vault item: the devices that list it, and the
// chooser that changes them, with a confirmation before the item leaves this
// computer.
import { AVAILABLE_ON, DEVICE_KINDS, deviceKey, devicesWords, type ItemDevice } from '../logic/items';
import type { DevicesChooser } from '../app/item-files';
import { icon } from '../ui/icons';
import { button, element, notice } from '../ui/kit';

export interface AvailableOnModel {
  devices: 'all' | ItemDevice[];
  offered: boolean;
  chooser: DevicesChooser | null;
  /** This computer's device id, to mark its entry in the chooser. */
  deviceId: string;
  canSave: boolean;
  busy: boolean;
}

export interface AvailableOnActions {
  choose(): void;
  mode(mode: 'all' | 'chosen'): void;
  toggle(key: string, on: boolean): void;
  save(): void;
  confirm(): void;
  cancel(): void;
}

function radio(value: 'all' | 'chosen', checked: boolean, disabled: boolean, a: AvailableOnActions): HTMLElement {
  const t = AVAILABLE_ON[value];
  return element('label', { class: 'devopt' },
    element('input', { type: 'radio', name: 'devices-mode', value, checked, disabled, onchange: () => a.mode(value) }),
    element('span', null, element('span', { class: 'strong' }, t.label), element('span', { class: 'd' }, t.hint)));
}

function chooserView(c: DevicesChooser, m: AvailableOnModel, a: AvailableOnActions): HTMLElement {
  const still = c.phase === 'loading' || c.phase === 'saving' || c.phase === 'confirm';
  const body = c.phase === 'loading' || !c.answer
    ? [element('p', { class: 'muted' }, 'Reading your devices…')]
    : [
      radio('all', c.mode === 'all', still, a),
      radio('chosen', c.mode === 'chosen', still, a),
      c.mode === 'chosen'
        ? element('div', { class: 'devlist' }, c.answer.registered.length === 0
          ? element('p', { class: 'muted' }, 'You have no connected devices yet.')
          : c.answer.registered.map((d) => {
            const key = deviceKey(d);
            const mine = d.kind === 'desktop' && d.id === m.deviceId;
            const kind = DEVICE_KINDS[d.kind] ?? d.kind;
            return element('label', { class: 'chk devchk' },
              element('input', { type: 'checkbox', 'data-device': key, checked: c.picked.includes(key), disabled: still, onchange: (e: Event) => a.toggle(key, (e.target as HTMLInputElement).checked) }),
              element('span', null, mine ? `${d.name || kind} (this computer)` : d.name || kind, ' ', element('small', { class: 'muted' }, kind)));
          }))
        : null,
    ];
  const buttons = c.phase === 'confirm'
    ? notice('warn', 'alert', 'Take it off this computer?',
      'This computer stops listing it the next time your vault is read. Your vault on the web and the devices you chose keep it.',
      element('div', { class: 'btns gap-t' },
        button('Take it off', 'primary sm', a.confirm, { icon: 'check' }),
        button('Cancel', 'outline sm', a.cancel)))
    : element('div', { class: 'btns' },
      button('Save', 'primary sm', a.save, { icon: 'check', disabled: !m.canSave || c.phase !== 'open' }),
      button('Cancel', 'outline sm', a.cancel, { disabled: c.phase === 'saving' }));
  return element('fieldset', { class: 'devices', 'data-devices-chooser': '' },
    element('legend', { class: 'strong' }, AVAILABLE_ON.choose),
    body,
    c.error ? notice('danger', 'alert', '', c.error) : null,
    buttons);
}

/** The card; the words come from the item's `devices`, this computer called "This computer". */
export function available_on(m: AvailableOnModel, a: AvailableOnActions): HTMLElement {
  return element('section', { class: 'card avail', 'data-available-on': '' },
    element('div', { class: 'row-c avail-row' },
      icon('laptop', 18),
      element('div', { class: 'grow min0' },
        element('div', { class: 'strong' }, AVAILABLE_ON.title),
        element('div', { class: 'd', 'data-devices-words': '' }, devicesWords(m.devices, 'This computer'))),
      m.offered && !m.chooser ? button(AVAILABLE_ON.choose, 'outline sm', a.choose, { icon: 'laptop', disabled: m.busy }) : null),
    m.chooser ? chooserView(m.chooser, m, a) : null);
}
