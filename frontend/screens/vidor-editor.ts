// The add and edit form of items, and the type picker before it. The form is
// drawn from the field schema; editing a control only stores what was typed,
// leaving it checks that one field in place (a redraw would swallow the click
// that moved the focus), and only changes of shape (a kind, a list entry, a
// shown secret) redraw the whole form.
import {
  ADDRESS_KINDS, CHOICES, DEFAULT_PORTS, PLACEHOLDERS, addressKind, validateField, type FieldSpec, type Mode,
} from '../logic/fields';
import { SECRET_BYTES, SECRET_ENCODINGS } from '../logic/generator';
import { DOCUMENT_CATEGORIES, DROP_HINT, KEY_KINDS, WHERE_HEADING, WHERE_NEW, sizeText, typeIcon, typeLabel, type WhereChoice, type Where } from '../logic/items';
import { icon } from '../ui/icons';
import { button, element, notice, replace_children, type Child } from '../ui/kit';

export interface Choice { id: string; title: string }
export interface PendingFile { token: string; name: string; size: number }

export interface EditorForm {
  mode: Mode;
  type: string;
  spec: FieldSpec[];
  values: Record<string, any>;
  errors: Record<string, string>;
  title: string;
  heading: string;
  where: 'sync' | 'device';
  /** A new document's file place and its choices. */
  keep: { value: Where; choices: WhereChoice[] } | null;
  /** A new item's files, when this build keeps files: those waiting for the save, and why the last ones were refused. */
  files: { pending: PendingFile[]; error: string | null } | null;
  /** A new item of an organisation: its profile key, its name, the vault chosen and the vaults the server named. */
  org: { key: string; name: string; vidorId: string | null; choices: { id: string; name: string }[] } | null;
  confirmCvv: boolean;
  busy: boolean;
  serverError: string | null;
  keyChoices: Choice[];
  serverChoices: Choice[];
  canGenerate: boolean;
  titleMax: number;
  /** Secret fields the person chose to see while typing. */
  shown: string[];
  secretLength: number;
  secretEncoding: string;
}

export interface EditorActions {
  redraw(): void;
  save(): void;
  cancel(): void;
  /** A password from the vault's generator policy, or none. */
  generate?(): string | null;
  /** A random secret of the given length and encoding. */
  secret(bytes: number, encoding: string): string;
  /** Asks the system for a file to add (absent when this build has no picker). */
  pickFile?(): void;
}

export const TITLE_PLACEHOLDERS: Record<string, string> = {
  login: 'GitHub', server: 'web-1 (production)', api_secret: 'Stripe live key', secure_note: 'Wi-Fi at home', identity: 'Home',
  payment_card: 'Travel card', key: 'deploy key — web-1', document: 'Passport',
};
export const KEEP_HELPER = 'Leave it empty to keep what is stored.';
export const CVV_CONFIRM = 'Confirm storing the security code, or leave it empty.';
const LIST_BOUND = 10;
const ENCODING_WORDS: Record<string, string> = { base64: 'Base64', hex: 'Hex', base64url: 'URL-safe Base64' };
const NUMERIC = new Set(['port', 'card_number', 'card_month', 'card_year', 'card_cvv']);
const MONO = new Set(['key_material', 'certificate_chain']);

/**
 * How a choice reads: the key-kind word, else short values in capitals, else the first letter capitalised.
 * A document's category reads as the category's own name.
 */
export function choiceWord(value: string, field = 'kind'): string {
  if (field === 'category') {
    const category = DOCUMENT_CATEGORIES.find((c) => c.value === value);
    if (category) return category.label;
  }
  if (KEY_KINDS[value] && (field === 'kind' || value !== 'other')) return KEY_KINDS[value];
  if (value.length <= 5 && value !== 'other') return value.toUpperCase();
  const s = value.replace(/_/g, ' ');
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

// ------------------------------------------------------------ type picker

export function type_picker(host: HTMLElement, types: readonly string[], a: { pick(type: string): void; cancel(): void }): void {
  replace_children(host, element('div', { class: 'editor picker' },
    element('h2', { class: 't-title' }, 'What do you want to add?'),
    element('div', { class: 'tgrid' }, types.map((t) => element('button', { type: 'button', class: 'tpick', 'data-type': t, onclick: () => a.pick(t) },
      element('span', { class: 'tile' }, icon(typeIcon(t), 20)), element('span', { class: 'strong' }, typeLabel(t))))),
    element('div', { class: 'btns' }, button('Cancel', 'outline', a.cancel))));
  (host.querySelector('.tpick') as HTMLElement | null)?.focus();
}

// ------------------------------------------------------------------ form

const id = (name: string) => `f-${name}`;

function helperOf(f: EditorForm, s: FieldSpec): string | null {
  return f.mode === 'edit' && s.secret ? KEEP_HELPER : s.helper;
}

/** Checks one field and shows its message in place. */
function checkField(host: HTMLElement, f: EditorForm, name: string): void {
  const s = f.spec.find((x) => x.name === name);
  if (!s) return;
  const m = validateField(s, f.values[name], f.values);
  if (m) f.errors[name] = m; else delete f.errors[name];
  showError(host, name, f.errors[name] ?? null);
}

function showError(host: HTMLElement, name: string, message: string | null): void {
  const line = host.querySelector(`#${id(name)}-err`);
  if (line) line.textContent = message ?? '';
  host.querySelectorAll(`[data-for="${name}"]`).forEach((c) => {
    if (message) c.setAttribute('aria-invalid', 'true'); else c.removeAttribute('aria-invalid');
  });
}

function control(f: EditorForm, s: FieldSpec, tag: 'input' | 'select' | 'textarea', attrs: Record<string, unknown>, ...children: Child[]) {
  const described = [helperOf(f, s) ? `${id(s.name)}-help` : null, `${id(s.name)}-err`].filter(Boolean).join(' ');
  return element(tag, {
    'aria-describedby': described, 'aria-invalid': f.errors[s.name] ? 'true' : null, 'data-for': s.name, disabled: f.busy, ...attrs,
  }, ...children);
}

function options(values: readonly string[], chosen: string, word: (v: string) => string, first?: [string, string]) {
  const out: HTMLOptionElement[] = [];
  if (first) out.push(element('option', { value: first[0], selected: chosen === first[0] }, first[1]));
  for (const v of values) out.push(element('option', { value: v, selected: chosen === v }, word(v)));
  return out;
}

interface Ctx { host: HTMLElement; f: EditorForm; a: EditorActions }

function singleControl(c: Ctx, s: FieldSpec): Child {
  const { f, a, host } = c;
  const value = String(f.values[s.name] ?? '');
  const store = (e: Event) => { f.values[s.name] = (e.target as HTMLInputElement).value; };
  const leave = () => checkField(host, f, s.name);
  if (s.format === 'choice' || s.format === 'item_ref') {
    const sel = control(f, s, 'select', {
      id: id(s.name),
      onchange: (e: Event) => {
        store(e);
        if (s.name === 'kind') {
          for (const n of ['kind', 'key_material', 'certificate_chain']) {
            const x = f.spec.find((y) => y.name === n);
            if (!x) continue;
            const m = validateField(x, f.values[n], f.values);
            if (m) f.errors[n] = m; else delete f.errors[n];
          }
          a.redraw();
        }
      },
      onblur: leave,
    },
    s.format === 'item_ref'
      ? options(f.serverChoices.map((x) => x.id), value, (v) => f.serverChoices.find((x) => x.id === v)?.title ?? v, ['', 'None'])
      : options(s.choices ?? [], value, (v) => choiceWord(v, s.name), s.name === 'kind' ? undefined : ['', 'Choose…']));
    return sel;
  }
  if (s.multiline) {
    return control(f, s, 'textarea', {
      id: id(s.name), rows: MONO.has(s.name) ? 6 : 4, class: MONO.has(s.name) ? 'mono' : null, placeholder: s.placeholder,
      spellcheck: 'false', value, oninput: store, onblur: leave,
    });
  }
  const shown = f.shown.includes(s.name);
  const input = control(f, s, 'input', {
    id: id(s.name), type: s.secret && !shown ? 'password' : s.format === 'email' ? 'email' : 'text', placeholder: s.placeholder, value,
    inputmode: s.format && NUMERIC.has(s.format) ? 'numeric' : null, autocomplete: s.secret ? 'new-password' : 'off', spellcheck: 'false',
    oninput: store, onblur: leave,
  });
  if (!s.secret) return input;
  const eye = element('button', {
    type: 'button', class: 'ib', 'aria-label': `${shown ? 'Hide' : 'Show'} ${s.label.toLowerCase()}`, title: `${shown ? 'Hide' : 'Show'} ${s.label.toLowerCase()}`,
    'aria-pressed': String(shown), disabled: f.busy,
    onclick: () => { f.shown = shown ? f.shown.filter((n) => n !== s.name) : [...f.shown, s.name]; a.redraw(); focusControl(host, s.name); },
  }, icon(shown ? 'eyeOff' : 'eye', 20));
  const gen = s.name === 'password' && f.canGenerate && a.generate
    ? button('Generate', 'ghost sm', () => {
      const v = a.generate?.();
      if (v) { f.values[s.name] = v; checkField(host, f, s.name); a.redraw(); }
    }, { icon: 'wand', disabled: f.busy })
    : null;
  const row = element('div', { class: 'frow-in' }, input, eye, gen);
  if (s.name !== 'value' || f.type !== 'api_secret') return row;
  const length = element('select', {
    'aria-label': 'Secret length', disabled: f.busy, onchange: (e: Event) => { f.secretLength = Number((e.target as HTMLSelectElement).value); },
  }, SECRET_BYTES.map((n) => element('option', { value: String(n), selected: n === f.secretLength }, `${n} bytes`)));
  const encoding = element('select', {
    'aria-label': 'Secret encoding', disabled: f.busy, onchange: (e: Event) => { f.secretEncoding = (e.target as HTMLSelectElement).value; },
  }, SECRET_ENCODINGS.map((x) => element('option', { value: x, selected: x === f.secretEncoding }, ENCODING_WORDS[x] ?? x)));
  return [row, element('div', { class: 'frow-in' }, length, encoding, button('Generate', 'ghost sm', () => {
    f.values[s.name] = a.secret(f.secretLength, f.secretEncoding);
    checkField(host, f, s.name);
    a.redraw();
  }, { icon: 'wand', disabled: f.busy }))];
}

function focusControl(host: HTMLElement, name: string): void {
  (host.querySelector(`#${id(name)}`) as HTMLElement | null)?.focus();
}

function removeButton(label: string, f: EditorForm, remove: () => void): HTMLButtonElement {
  return element('button', { type: 'button', class: 'ib', 'aria-label': label, title: label, disabled: f.busy, onclick: remove }, icon('x', 18));
}

function textList(c: Ctx, s: FieldSpec): Child {
  const { f, a, host } = c;
  const list: string[] = Array.isArray(f.values[s.name]) ? f.values[s.name] : (f.values[s.name] = ['']);
  if (list.length === 0) list.push('');
  const bound = s.bound ?? LIST_BOUND;
  const lower = s.label.toLowerCase();
  return [
    list.map((entry, i) => element('div', { class: 'frow-in' },
      control(f, s, 'input', {
        id: i === 0 ? id(s.name) : null, 'aria-label': i === 0 ? null : `${s.label} ${i + 1}`, type: 'text', value: entry,
        placeholder: s.placeholder, spellcheck: 'false', autocomplete: 'off',
        oninput: (e: Event) => { list[i] = (e.target as HTMLInputElement).value; }, onblur: () => checkField(host, f, s.name),
      }),
      i > 0 ? removeButton(`Remove ${lower} ${i + 1}`, f, () => { list.splice(i, 1); checkField(host, f, s.name); a.redraw(); }) : null)),
    list.length < bound ? button('Add another', 'ghost sm', () => { list.push(''); a.redraw(); }, { icon: 'plus', disabled: f.busy }) : null,
  ];
}

function addressList(c: Ctx, s: FieldSpec): Child {
  const { f, a, host } = c;
  const list: { kind: string; host: string }[] = Array.isArray(f.values[s.name]) ? f.values[s.name] : (f.values[s.name] = []);
  return [
    list.map((entry, i) => {
      const n = i + 1;
      const kindSel = element('select', {
        'aria-label': `Address ${n} kind`, 'data-for': s.name, disabled: f.busy,
        onchange: (e: Event) => { entry.kind = (e.target as HTMLSelectElement).value; a.redraw(); },
      }, options(ADDRESS_KINDS, entry.kind || 'public', (v) => choiceWord(v, 'address')));
      const input = control(f, s, 'input', {
        id: i === 0 ? id(s.name) : null, 'aria-label': i === 0 ? null : `Address ${n}`, type: 'text', value: entry.host, spellcheck: 'false',
        placeholder: entry.kind === 'private' ? PLACEHOLDERS.private_host : s.placeholder || PLACEHOLDERS.host, autocomplete: 'off',
        oninput: (e: Event) => { entry.host = (e.target as HTMLInputElement).value; },
        onblur: () => {
          checkField(host, f, s.name);
          if ((entry.kind || 'public') === 'public' && entry.host.trim() && addressKind(entry.host) === 'private') {
            entry.kind = 'private';
            kindSel.value = 'private';
          }
        },
      });
      return element('div', { class: 'frow-in' }, kindSel, input,
        list.length > 1 ? removeButton(`Remove address ${n}`, f, () => { list.splice(i, 1); checkField(host, f, s.name); a.redraw(); }) : null);
    }),
    list.length < LIST_BOUND
      ? button('Add an address', 'ghost sm', () => { list.push({ kind: 'private', host: '' }); a.redraw(); }, { icon: 'plus', disabled: f.busy }) : null,
  ];
}

type Service = { protocol: string; port: string; address: string };

function serviceWord(svc: Service): string {
  const port = svc.port.trim() || (DEFAULT_PORTS[svc.protocol] !== undefined ? String(DEFAULT_PORTS[svc.protocol]) : '');
  return [choiceWord(svc.protocol || 'other', 'protocol'), port].filter(Boolean).join(' ');
}

function serviceList(c: Ctx, s: FieldSpec): Child {
  const { f, a, host } = c;
  const list: Service[] = Array.isArray(f.values[s.name]) ? f.values[s.name] : (f.values[s.name] = []);
  const addresses: { host: string }[] = Array.isArray(f.values.addresses) ? f.values.addresses : [];
  const leave = () => checkField(host, f, s.name);
  return [
    list.map((svc, i) => {
      const n = i + 1;
      const fallback = DEFAULT_PORTS[svc.protocol];
      return element('div', { class: 'frow-in' },
        element('select', {
          id: i === 0 ? id(s.name) : null, 'aria-label': `Service ${n} protocol`, 'data-for': s.name, disabled: f.busy,
          onchange: (e: Event) => { svc.protocol = (e.target as HTMLSelectElement).value; leave(); a.redraw(); },
        }, options(CHOICES.protocol, svc.protocol, (v) => choiceWord(v, 'protocol'))),
        element('input', {
          class: 'short', type: 'text', inputmode: 'numeric', 'aria-label': `Service ${n} port`, 'data-for': s.name, value: svc.port,
          placeholder: fallback !== undefined ? String(fallback) : 'Port', disabled: f.busy,
          oninput: (e: Event) => { svc.port = (e.target as HTMLInputElement).value; }, onblur: leave,
        }),
        element('select', {
          'aria-label': `Service ${n} address`, 'data-for': s.name, disabled: f.busy,
          onchange: (e: Event) => { svc.address = (e.target as HTMLSelectElement).value; leave(); },
        }, options(addresses.map((_x, k) => String(k)), svc.address, (v) => addresses[Number(v)]?.host?.trim() || `Address ${Number(v) + 1}`,
          ['', 'Every address'])),
        removeButton(`Remove service ${n}`, f, () => { list.splice(i, 1); leave(); a.redraw(); }));
    }),
    list.length < 12
      ? button('Add a service', 'ghost sm', () => { list.push({ protocol: 'ssh', port: '', address: '' }); a.redraw(); }, { icon: 'plus', disabled: f.busy })
      : null,
  ];
}

type Login = { label: string; username: string; password: string; key_item_id: string; service: string };

const KEY_NOTE = 'AI agents can’t sign in with a key file — it is only ever yours. For an agent, add a signing key (Tools → Signing keys) and put its public key on this server, or let agents get short-lived SSH certificates for it.';

function loginList(c: Ctx, s: FieldSpec): Child {
  const { f, a, host } = c;
  const list: Login[] = Array.isArray(f.values[s.name]) ? f.values[s.name] : (f.values[s.name] = []);
  const services: Service[] = Array.isArray(f.values.services) ? f.values.services : [];
  const leave = () => checkField(host, f, s.name);
  const text = (l: Login, k: keyof Login, attrs: Record<string, unknown>) => element('input', {
    type: 'text', 'data-for': s.name, value: l[k], disabled: f.busy, spellcheck: 'false', autocomplete: 'off', ...attrs,
    oninput: (e: Event) => { l[k] = (e.target as HTMLInputElement).value; }, onblur: leave,
  });
  return [
    list.map((l, i) => {
      const n = i + 1;
      return element('div', { class: 'card subcard' },
        element('div', { class: 'frow-in' },
          text(l, 'username', { id: i === 0 ? id(s.name) : null, 'aria-label': `Login ${n} user name`, placeholder: PLACEHOLDERS.username }),
          text(l, 'label', { 'aria-label': `Login ${n} label`, placeholder: 'Label (optional)' }),
          list.length > 1 ? removeButton(`Remove login ${n}`, f, () => { list.splice(i, 1); leave(); a.redraw(); }) : null),
        element('div', { class: 'frow-in' },
          text(l, 'password', { type: 'password', 'aria-label': `Login ${n} password`, placeholder: 'Password', autocomplete: 'new-password' }),
          element('span', { class: 'muted' }, 'or'),
          element('select', {
            'aria-label': `Login ${n} key`, 'data-for': s.name, disabled: f.busy,
            onchange: (e: Event) => { l.key_item_id = (e.target as HTMLSelectElement).value; leave(); a.redraw(); },
          }, options(f.keyChoices.map((k) => k.id), l.key_item_id, (v) => f.keyChoices.find((k) => k.id === v)?.title ?? v,
            ['', f.keyChoices.length ? 'A key from Keys…' : 'No keys yet'])),
          services.length
            ? element('select', {
              'aria-label': `Login ${n} service`, 'data-for': s.name, disabled: f.busy,
              onchange: (e: Event) => { l.service = (e.target as HTMLSelectElement).value; },
            }, options(services.map((_x, k) => String(k)), l.service, (v) => serviceWord(services[Number(v)]), ['', 'Any service']))
            : null),
        l.key_item_id ? element('p', { class: 'foot' }, KEY_NOTE) : null);
    }),
    list.length < LIST_BOUND
      ? button('Add a login', 'ghost sm', () => {
        list.push({ label: '', username: '', password: '', key_item_id: '', service: '' });
        a.redraw();
      }, { icon: 'plus', disabled: f.busy })
      : null,
  ];
}

function keyFileButton(c: Ctx, s: FieldSpec): Child {
  const { f, a, host } = c;
  const picker = element('input', {
    type: 'file', class: 'hidden-file', tabindex: '-1', 'aria-hidden': 'true',
    onchange: async (e: Event) => {
      const file = (e.target as HTMLInputElement).files?.[0];
      if (!file) return;
      f.values[s.name] = await file.text();
      if (f.spec.some((x) => x.name === 'file_name') && !String(f.values.file_name ?? '').trim()) f.values.file_name = file.name.slice(0, 255);
      checkField(host, f, s.name);
      a.redraw();
    },
  });
  return [picker, button('Choose a key file', 'ghost sm', () => picker.click(), { icon: 'upload', disabled: f.busy })];
}

function fieldWrapper(c: Ctx, s: FieldSpec): HTMLElement | null {
  const { f } = c;
  if (s.name === 'certificate_chain' && !['', 'tls_certificate'].includes(String(f.values.kind ?? ''))) return null;
  let body: Child;
  switch (s.format) {
    case 'url_list': case 'host_list': case 'path_list': body = textList(c, s); break;
    case 'address_list': body = addressList(c, s); break;
    case 'service_list': body = serviceList(c, s); break;
    case 'login_list': body = loginList(c, s); break;
    default: body = singleControl(c, s);
  }
  const helper = helperOf(f, s);
  const wrap = element('div', { class: 'fld', 'data-field': s.name },
    element('label', { for: id(s.name) }, s.label),
    body,
    s.name === 'key_material' ? keyFileButton(c, s) : null,
    helper ? element('div', { class: 'foot', id: `${id(s.name)}-help` }, helper) : null,
    element('div', { class: 'ferr', id: `${id(s.name)}-err`, 'aria-live': 'polite' }, f.errors[s.name] ?? ''));
  if (s.name !== 'cvv' || f.type !== 'payment_card') return wrap;
  return element('div', null, wrap, element('div', { class: 'fld' },
    element('label', { class: 'chk' },
      element('input', {
        type: 'checkbox', name: 'confirm_store_cvv', checked: f.confirmCvv, disabled: f.busy, 'aria-describedby': 'f-confirm_cvv-err',
        onchange: (e: Event) => {
          f.confirmCvv = (e.target as HTMLInputElement).checked;
          if (f.confirmCvv) { delete f.errors.confirm_cvv; showError(c.host, 'confirm_cvv', null); }
        },
      }),
      element('span', null, 'Store the security code (CVV)', element('small', { class: 'muted' }, ' — kept only with your confirmation; syncing asks your phone.'))),
    element('div', { class: 'ferr', id: 'f-confirm_cvv-err', 'aria-live': 'polite' }, f.errors.confirm_cvv ?? '')));
}

function filesSet(c: Ctx): Child {
  const { f, a } = c;
  const files = f.files;
  if (!files) return null;
  return element('fieldset', { class: 'fset', 'data-form-files': '' }, element('legend', null, 'Files'),
    files.pending.map((p, i) => element('div', { class: 'row-c pfile' }, icon('note', 18), element('span', { class: 'grow ell', title: p.name }, p.name),
      element('span', { class: 'muted' }, sizeText(p.size)),
      removeButton(`Remove ${p.name}`, f, () => { files.pending.splice(i, 1); a.redraw(); }))),
    element('div', { class: 'row-c' },
      button('Add a file', 'ghost sm', () => a.pickFile?.(), { icon: 'upload', disabled: f.busy || !a.pickFile }),
      element('span', { class: 'foot' }, DROP_HINT)),
    element('div', { class: 'ferr', id: 'f-files-err', 'aria-live': 'polite' }, files.error ?? ''));
}

function radio(name: string, value: string, checked: boolean, disabled: boolean, change: () => void, label: Child, hint: string, badge?: string | null) {
  return element('label', { class: 'wopt' },
    element('input', { type: 'radio', name, value, checked, disabled, onchange: change }),
    element('span', null, element('span', { class: 'row-c' }, element('strong', null, label), badge ? element('span', { class: 'badge' }, badge) : null),
      element('span', { class: 'foot' }, hint)));
}

function placement(c: Ctx): Child {
  const { f, a } = c;
  if (f.mode !== 'create') return null;
  if (f.org) {
    const org = f.org;
    return element('fieldset', { class: 'fset' }, element('legend', null, `Saved to ${org.name}`),
      org.choices.length > 1
        ? element('select', {
          name: 'vidor_id', 'data-org-vidor': '', 'aria-label': `Saved to ${org.name}`, disabled: f.busy,
          onchange: (e: Event) => { org.vidorId = (e.target as HTMLSelectElement).value; },
        }, org.choices.map((v) => element('option', { value: v.id, selected: v.id === org.vidorId }, v.name)))
        : null);
  }
  if (f.keep) {
    const keep = f.keep;
    return element('fieldset', { class: 'fset' }, element('legend', null, WHERE_HEADING),
      keep.choices.map((w) => radio('keep', w.value, keep.value === w.value, f.busy || !w.available,
        () => { keep.value = w.value; a.redraw(); }, w.label, w.hint, w.available ? null : w.unavailable ?? null)),
      keep.value === 'device'
        ? notice('warn', 'alert', null, 'Kept only on this computer, sealed with a key your system keeps. If you lose this device, the file is gone.') : null);
  }
  return element('fieldset', { class: 'fset' }, element('legend', null, 'Where to keep it'),
    WHERE_NEW.map((w) => radio('where', w.value, f.where === w.value, f.busy, () => { f.where = w.value; a.redraw(); },
      w.label, w.value === 'sync' ? w.hint : '', w.recommended ? 'Recommended' : null)),
    f.where === 'device' ? notice('warn', 'alert', null, WHERE_NEW[1].hint) : null);
}

export function item_editor(host: HTMLElement, f: EditorForm, a: EditorActions): void {
  const c: Ctx = { host, f, a };
  const titleLeave = () => {
    const t = f.title.trim();
    if (t.length > f.titleMax) f.errors.title = `At most ${f.titleMax} characters.`;
    else if (f.errors.title && t) delete f.errors.title;
    showError(host, 'title', f.errors.title ?? null);
  };
  const form = element('form', {
    class: 'editor', novalidate: '', 'aria-label': f.heading,
    onsubmit: (e: Event) => { e.preventDefault(); if (!f.busy) a.save(); },
  },
  element('div', { class: 'ehead row-c' }, element('span', { class: 'tile lg' }, icon(typeIcon(f.type), 24)),
    element('h2', { class: 't-title ell' }, f.heading)),
  f.serverError ? notice('danger', 'alert', 'Not saved', f.serverError) : null,
  element('div', { class: 'fld', 'data-field': 'title' },
    element('label', { for: 'f-title' }, 'Name'),
    element('input', {
      id: 'f-title', type: 'text', value: f.title, placeholder: TITLE_PLACEHOLDERS[f.type] ?? 'A name you will recognise', autocomplete: 'off',
      'aria-describedby': 'f-title-err', 'aria-invalid': f.errors.title ? 'true' : null, 'data-for': 'title', disabled: f.busy,
      oninput: (e: Event) => { f.title = (e.target as HTMLInputElement).value; }, onblur: titleLeave,
    }),
    element('div', { class: 'ferr', id: 'f-title-err', 'aria-live': 'polite' }, f.errors.title ?? '')),
  f.spec.map((s) => fieldWrapper(c, s)),
  filesSet(c),
  placement(c),
  element('div', { class: 'btns' },
    element('button', { type: 'submit', class: 'btn primary', disabled: f.busy, 'aria-busy': f.busy ? 'true' : null }, icon('check', 18), 'Save'),
    button('Cancel', 'outline', a.cancel, { disabled: f.busy })));
  replace_children(host, form);
}

/** After a refused save: the first control marked invalid takes the focus. */
export function focusFirstInvalid(host: HTMLElement): void {
  (host.querySelector('[aria-invalid="true"]') as HTMLElement | null)?.focus();
}
