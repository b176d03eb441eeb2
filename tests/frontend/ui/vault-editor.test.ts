// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { VaultEditor, addableTypes, type EditorHost } from '../../../frontend/app/vault-editor';
import { MESSAGES } from '../../../frontend/logic/fields';
import { ServerError } from '../../../frontend/logic/server';
import { choiceWord } from '../../../frontend/screens/vidor-editor';
import { confirm_view, sheet_view, toast_view } from '../../../frontend/screens/overlays';

const TYPES = {
  login: { public: ['username', 'urls', 'notes'], secret: ['password', 'totp'] },
  server: { public: ['addresses', 'services', 'logins'], secret: [] },
  payment_card: { public: ['brand'], secret: ['number', 'exp_month', 'exp_year', 'cvv'] },
  key: { public: ['kind'], secret: ['key_material', 'certificate_chain'] },
};
const ANSWER = { items: [], types: TYPES, settings: { title_max: 200 }, generator: null };

function fakeHost(client: Record<string, unknown> = {}, answer: Record<string, unknown> = ANSWER, profile = 'personal') {
  const detail = document.createElement('section');
  document.body.appendChild(detail);
  const toasts: [string, string | null][] = [];
  const host = {
    bridge: {
      localItemSave: vi.fn(async (item: { id?: string }) => ({ id: item.id ?? 'local-1' })), localItemDelete: vi.fn(async () => null),
      localFileAdd: vi.fn(async (_id: string, token: string) => { if (token === 'bad') throw new Error('That file has no name.'); return {}; }),
      localFilePick: vi.fn(async () => { throw new Error('Drag the file into this window to add it.'); }),
    },
    answer: () => answer,
    items: () => [{ id: 'o1', item_type: 'login', title: 'Shared wiki', profile: { kind: 'organization', organization_id: 'acme', organization_name: 'Acme' } }],
    profile: () => profile,
    client: () => client as never,
    session: () => 'sess',
    unlock: vi.fn(async () => true),
    lockForStepUp: vi.fn(),
    askOnPhone: vi.fn(async (_t: string, _w: string, run: (c: never) => Promise<unknown>) =>
      run({ show: () => undefined, signal: new AbortController().signal } as never)),
    toast: (text: string, tone: string | null) => { toasts.push([text, tone]); },
    errorText: (e: unknown) => (e instanceof Error ? e.message.replace(/^[a-z_]+: /, '') : 'Something went wrong.'),
    confirm: vi.fn(),
    readEverything: vi.fn(async () => undefined),
    attachFiles: vi.fn(async () => []),
    readDeviceItems: vi.fn(async () => undefined),
    select: vi.fn(),
    redraw: () => editor.draw(detail),
    detail: () => detail,
  };
  const editor = new VaultEditor(host as unknown as EditorHost);
  return { editor, host, detail, toasts };
}

/** Types into a control as a person does: the value, its input event, then leaving it. */
function type(detail: HTMLElement, selector: string, value: string) {
  const el = detail.querySelector(selector) as HTMLInputElement;
  expect(el, selector).not.toBeNull();
  el.value = value;
  el.dispatchEvent(new Event('input'));
  el.dispatchEvent(new Event('blur'));
}

const text = (detail: HTMLElement, selector: string) => detail.querySelector(selector)?.textContent ?? null;
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => { document.body.innerHTML = ''; });

describe('the picker and the types it offers', () => {
  it.each([
    ['the vault’s types in the category order, with the built-in document', {}, ['login', 'server', 'payment_card', 'key', 'document']],
    ['no cards when the organisation switched them off', { cards_enabled: false }, ['login', 'server', 'key', 'document']],
  ])('%s', (_w, extra, want) => {
    expect(addableTypes({ ...ANSWER, ...extra })).toEqual(want);
  });

  it('shows the picker for "Add" without a type, and the form for a type it can add', () => {
    const { editor, detail } = fakeHost();
    editor.add(null);
    expect(text(detail, 'h2')).toBe('What do you want to add?');
    (detail.querySelector('[data-type="login"]') as HTMLButtonElement).click();
    expect(editor.form?.type).toBe('login');
    expect(text(detail, 'h2')).toBe('New login');
    editor.add('signing_key');
    expect(editor.picker).not.toBeNull();
  });

  it.each([
    ['ssh_private_key', 'kind', 'SSH key'], ['other', 'kind', 'Key'], ['other', 'protocol', 'Other'],
    ['ssh', 'protocol', 'SSH'], ['postgres', 'protocol', 'Postgres'], ['production', 'environment', 'Production'],
    ['legal', 'category', 'Legal'], ['linux', 'os', 'LINUX'],
  ])('words the choice %s of %s as %s', (value, field, want) => {
    expect(choiceWord(value, field)).toBe(want);
  });
});

describe('saving to the vault', () => {
  it('a validation error shows its words, saves nothing and focuses the first bad control', async () => {
    const createItem = vi.fn();
    const { editor, detail } = fakeHost({ createItem });
    editor.openNew('login');
    editor.draw(detail);
    type(detail, '#f-urls', 'ftp://nowhere.example.com');
    expect(text(detail, '#f-urls-err')).toBe(MESSAGES.url);
    (detail.querySelector('form') as HTMLFormElement).dispatchEvent(new Event('submit'));
    await flush();
    expect(createItem).not.toHaveBeenCalled();
    expect(text(detail, '#f-title-err')).toBe(MESSAGES.title);
    expect(text(detail, '#f-urls-err')).toBe(MESSAGES.url);
    expect(document.activeElement?.id).toBe('f-title');
  });

  it('a refused save keeps what was typed and says why; step_up_required also locks', async () => {
    const createItem = vi.fn()
      .mockRejectedValueOnce(new ServerError('title_too_long', 'The title is too long.', 400))
      .mockRejectedValueOnce(new ServerError('step_up_required', 'Unlock your vault with your phone first.', 401));
    const { editor, detail, host } = fakeHost({ createItem });
    editor.openNew('login');
    editor.draw(detail);
    type(detail, '#f-title', 'Mail');
    type(detail, '#f-password', 'hunter2 hunter2');
    await editor.save();
    expect(detail.querySelector('.notice.danger')?.textContent).toBe('Not saved The title is too long.');
    expect(host.lockForStepUp).not.toHaveBeenCalled();
    await editor.save();
    expect(host.lockForStepUp).toHaveBeenCalledTimes(1);
    expect(editor.form?.busy).toBe(false);
    expect((detail.querySelector('#f-title') as HTMLInputElement).value).toBe('Mail');
    expect((detail.querySelector('#f-password') as HTMLInputElement).value).toBe('hunter2 hunter2');
    expect(createItem.mock.calls[1][1]).toEqual({ item_type: 'login', title: 'Mail', fields: { password: 'hunter2 hunter2' } });
  });

  it('a card’s CVV needs the box ticked, then the phone, and says so in the body', async () => {
    const createItem = vi.fn(async (_s: string, _b: unknown, approval?: unknown) =>
      (approval ? { item: { id: 'itm_new' } } : { approval_required: true, approval_id: 'ap1', display_number: 7 }));
    const { editor, detail, host, toasts } = fakeHost({ createItem, sleep: async () => undefined });
    editor.openNew('payment_card');
    editor.draw(detail);
    type(detail, '#f-title', 'Travel');
    type(detail, '#f-number', '4242 4242 4242 4242');
    type(detail, '#f-cvv', '123');
    await editor.save();
    expect(text(detail, '#f-confirm_cvv-err')).toBe('Confirm storing the security code, or leave it empty.');
    expect(createItem).not.toHaveBeenCalled();
    const box = detail.querySelector('[name="confirm_store_cvv"]') as HTMLInputElement;
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    expect(text(detail, '#f-confirm_cvv-err')).toBe('');
    await editor.save();
    expect(host.askOnPhone.mock.calls[0][0]).toBe('Store the security code — Travel');
    expect(createItem.mock.calls.map((c) => c[2])).toEqual([undefined, 'ap1']);
    expect(createItem.mock.calls[1][1]).toMatchObject({ confirm_store_cvv: true, fields: { number: '4242 4242 4242 4242', cvv: '123' } });
    expect(host.select).toHaveBeenCalledWith('itm_new');
    expect(toasts).toEqual([['Saved to your vault.', 'ok']]);
  });

  it('an edit shows secrets empty with the keep helper, sends only what changed, and nothing when nothing did', async () => {
    const updateItem = vi.fn(async () => ({ item: { id: 'itm_1' } }));
    const { editor, detail, toasts } = fakeHost({ updateItem });
    const item = { id: 'itm_1', item_type: 'login', title: 'Mail', fields: { username: 'ada', urls: ['https://mail.example.com'] }, secret_fields_set: ['password'] };
    editor.openEdit(item);
    editor.draw(detail);
    expect((detail.querySelector('#f-password') as HTMLInputElement).value).toBe('');
    expect(text(detail, '#f-password-help')).toBe('Leave it empty to keep what is stored.');
    await editor.save();
    expect(updateItem).not.toHaveBeenCalled();
    expect(toasts).toEqual([['Saved to your vault.', 'ok']]);

    editor.openEdit(item);
    editor.draw(detail);
    type(detail, '#f-username', 'ada@example.com');
    await editor.save();
    expect(updateItem).toHaveBeenCalledWith('sess', 'itm_1', { fields: { username: 'ada@example.com' } }, undefined);
  });

  it('an organisation’s new item goes to its vault; asked to choose one, the form offers the vaults named', async () => {
    const createItem = vi.fn()
      .mockRejectedValueOnce(new ServerError('vidor_choice_required', 'Choose a vault.', 409, null, [{ id: 'v_ops', name: 'Ops' }, { id: 'v_dev', name: 'Dev' }]))
      .mockResolvedValueOnce({ item: { id: 'itm_org' } });
    const { editor, detail } = fakeHost({ createItem }, ANSWER, 'org:acme');
    editor.openNew('login');
    editor.draw(detail);
    expect(text(detail, 'h2')).toBe('New login · Acme');
    expect(detail.querySelector('input[name="where"]')).toBeNull();
    expect(detail.querySelector('[data-form-files]')).toBeNull();
    type(detail, '#f-title', 'Deploy bot');
    await editor.save();
    expect(createItem.mock.calls[0][1]).toEqual({ item_type: 'login', title: 'Deploy bot', fields: {}, profile: 'org:acme' });
    expect(detail.querySelector('.notice.danger')?.textContent).toBe('Not saved Choose which of its vaults it goes in, then save again.');
    const vaults = detail.querySelector('[data-org-vidor]') as HTMLSelectElement;
    expect([...vaults.options].map((o) => [o.value, o.textContent, o.selected])).toEqual([['v_ops', 'Ops', true], ['v_dev', 'Dev', false]]);
    vaults.value = 'v_dev';
    vaults.dispatchEvent(new Event('change'));
    await editor.save();
    expect(createItem.mock.calls[1][1]).toMatchObject({ profile: 'org:acme', vidor_id: 'v_dev' });
  });

  it('a refused unlock sends nothing and ends busy', async () => {
    const createItem = vi.fn();
    const { editor, detail, host } = fakeHost({ createItem });
    host.unlock.mockResolvedValueOnce(false);
    editor.openNew('login');
    editor.draw(detail);
    type(detail, '#f-title', 'Mail');
    await editor.save();
    expect(createItem).not.toHaveBeenCalled();
    expect(editor.form?.busy).toBe(false);
  });
});

describe('saving on this computer and deleting', () => {
  it('a new item kept here splits its fields and secrets; an edit sends only the changes', async () => {
    const { editor, detail, host, toasts } = fakeHost();
    editor.openNew('login');
    editor.draw(detail);
    (detail.querySelector('input[name="where"][value="device"]') as HTMLInputElement).dispatchEvent(new Event('change'));
    expect(detail.querySelector('.fset .notice.warn')?.textContent).toMatch(/Stays on this computer: never synced or shared/);
    type(detail, '#f-title', '  Router  ');
    type(detail, '#f-username', 'admin');
    type(detail, '#f-password', ' pw with spaces ');
    await editor.save();
    expect(host.bridge.localItemSave).toHaveBeenLastCalledWith({
      item_type: 'login', title: 'Router', fields: { username: 'admin' }, secrets: { password: ' pw with spaces ' },
    });
    expect(toasts.at(-1)).toEqual(['Saved on this computer only.', 'ok']);
    expect(host.select).toHaveBeenLastCalledWith('local-1');

    editor.openEdit({ id: 'local-9', item_type: 'login', title: 'Router', fields: { username: 'admin', urls: [] }, vidor: { kind: 'device' } });
    editor.draw(detail);
    type(detail, '#f-urls', 'https://router.example.com');
    await editor.save();
    expect(host.bridge.localItemSave).toHaveBeenLastCalledWith({
      id: 'local-9', item_type: 'login', title: 'Router', fields: { urls: ['https://router.example.com'] }, secrets: {},
    });
  });

  it('files dropped on a new form join it (not those over 50 MB), set its place, and are added after the save', async () => {
    const { editor, detail, host, toasts } = fakeHost();
    expect(editor.filesDropped([{ token: 't0', name: 'x', size: 1 }])).toBe(false);
    editor.openNew('login');
    editor.draw(detail);
    (detail.querySelector('[data-form-files] button') as HTMLButtonElement).click();
    await flush();
    expect(text(detail, '#f-files-err')).toBe('Drag the file into this window to add it.');
    (detail.querySelector('input[name="where"][value="device"]') as HTMLInputElement).dispatchEvent(new Event('change'));
    expect(editor.filesDropped([
      { token: 't1', name: 'scan.pdf', size: 2048 }, { token: 'bad', name: 'odd', size: 10 }, { token: 't3', name: 'film.mov', size: 60_000_000 },
    ])).toBe(true);
    expect(text(detail, '#f-files-err')).toBe('film.mov: a file is at most 50 MB.');
    expect([...detail.querySelectorAll('.pfile')].map((r) => r.textContent)).toEqual(['scan.pdf2 KB', 'odd10 B']);
    expect(detail.querySelector('fieldset:not([data-form-files]) legend')?.textContent).toBe('Where should we keep this?');
    expect(editor.form?.keep?.value).toBe('device');
    type(detail, '#f-title', 'Passport scan');
    await editor.save();
    expect(host.bridge.localFileAdd.mock.calls).toEqual([['local-1', 't1'], ['local-1', 'bad']]);
    expect(toasts).toEqual([['Saved, but odd (That file has no name.) could not be added.', 'warn'], ['Saved on this computer only.', 'ok']]);
  });

  it('files of a new vault item are attached after it is made, with a copy here when kept synced', async () => {
    const createItem = vi.fn(async () => ({ item: { id: 'itm_f' } }));
    const settings = { title_max: 200, attachments: { max_bytes: 10_485_760, per_item: 10 }, file_store: 'database' };
    const { editor, detail, host, toasts } = fakeHost({ createItem }, { ...ANSWER, settings });
    host.attachFiles.mockResolvedValueOnce(['b.txt (The file was too large.)'] as never);
    editor.openNew('login');
    editor.draw(detail);
    editor.filesDropped([{ token: 'ta', name: 'a.txt', size: 5 }, { token: 'tb', name: 'b.txt', size: 6 }]);
    expect(editor.form?.keep?.value).toBe('synced');
    type(detail, '#f-title', 'With files');
    await editor.save();
    const [item, picked, copy] = host.attachFiles.mock.calls[0] as unknown as [unknown, { token: string }[], boolean];
    expect([item, picked.map((p) => p.token), copy]).toEqual([{ id: 'itm_f', item_type: 'login' }, ['ta', 'tb'], true]);
    expect(toasts).toEqual([['Saved, but b.txt (The file was too large.) could not be added.', 'warn'], ['Saved to your vault.', 'ok']]);
  });

  it('deleting an item kept here asks first; a vault item goes to the trash after the unlock', async () => {
    const trashItem = vi.fn(async () => ({ trashed: true }));
    const { editor, host, toasts } = fakeHost({ trashItem });
    editor.deleteItem({ id: 'local-9', item_type: 'login', title: 'Router', vidor: { kind: 'device' } });
    expect(host.bridge.localItemDelete).not.toHaveBeenCalled();
    const [model, run] = host.confirm.mock.calls[0];
    expect(model).toEqual({ title: 'Delete it from this computer?', text: 'It is kept nowhere else, so it cannot be restored.', confirm: 'Delete' });
    await run();
    expect(host.bridge.localItemDelete).toHaveBeenCalledWith('local-9');
    expect(toasts.at(-1)).toEqual(['Deleted from this computer.', null]);

    editor.deleteItem({ id: 'itm_1', item_type: 'login', title: 'Mail', vidor: { kind: 'personal' }, permission: 'owner' });
    await flush();
    expect(trashItem).toHaveBeenCalledWith('sess', 'itm_1');
    expect(toasts.at(-1)?.[0]).toBe('Moved to the trash. Restore it from the trash in the Quorel console.');
  });
});

describe('controls by format', () => {
  it('turns a public address private when its host is private, and checks a kind change against the key', () => {
    const { editor, detail } = fakeHost();
    editor.openNew('server');
    editor.draw(detail);
    type(detail, '#f-addresses', '192.168.1.10');
    expect((detail.querySelector('[aria-label="Address 1 kind"]') as HTMLSelectElement).value).toBe('private');
    expect(editor.form?.values.addresses).toEqual([{ kind: 'private', host: '192.168.1.10' }]);

    editor.openNew('key');
    editor.draw(detail);
    type(detail, '#f-key_material', '-----BEGIN CERTIFICATE-----');
    expect(text(detail, '#f-key_material-err')).toBe(MESSAGES.ssh_key);
    const kind = detail.querySelector('#f-kind') as HTMLSelectElement;
    kind.value = 'other';
    kind.dispatchEvent(new Event('change'));
    expect(text(detail, '#f-key_material-err')).toBe('');
    expect(detail.querySelector('#f-certificate_chain')).toBeNull();
  });
});

describe('the overlays', () => {
  it('the confirm dialog focuses Cancel, and while busy shows the label with … and takes nothing', () => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    const confirm = vi.fn();
    confirm_view(host, { title: 'Delete it?', text: 'Gone for good.', confirm: 'Delete', busy: false }, { cancel: vi.fn(), confirm });
    const dialog = host.querySelector('[role="alertdialog"]') as HTMLElement;
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)?.textContent).toBe('Delete it?');
    expect(document.getElementById(dialog.getAttribute('aria-describedby')!)?.textContent).toBe('Gone for good.');
    expect(document.activeElement?.textContent).toBe('Cancel');
    confirm_view(host, { title: 'Delete it?', text: 'Gone for good.', confirm: 'Delete', busy: true }, { cancel: vi.fn(), confirm });
    const buttons = [...host.querySelectorAll('button')];
    expect(buttons.map((b) => [b.textContent, b.disabled])).toEqual([['Cancel', true], ['Delete…', true]]);
  });

  it.each([
    [{ kind: 'clipboard', what: 'password', left: 75, fraction: 0.5 } as const, 'Copied the password — the clipboard clears in 1:15', '50%'],
    [{ kind: 'clipboard', what: 'code', left: 9, fraction: 0.3 } as const, 'Copied the code — the clipboard clears in 9 s', '30%'],
    [{ kind: 'cleared' } as const, 'Clipboard cleared.', null],
  ])('the toast %j reads %s', (model, words, width) => {
    const host = document.createElement('div');
    toast_view(host, model);
    expect(host.textContent).toBe(words);
    expect((host.querySelector('.bar') as HTMLElement | null)?.style.width ?? null).toBe(width);
  });

  it.each([
    [{ number: null, text: '', refused: false, error: null }, ['Asking your vault…'], ['Cancel']],
    [{ number: '42', text: 'Tap this number on your Quorel Authenticator.', refused: false, error: null }, ['Waiting for your phone…'], ['Cancel']],
    [{ number: '42', text: '', refused: true, error: null }, ['Refused on your phone', 'Nothing was shown or copied.'], ['Try again', 'Close']],
    [{ number: null, text: '', refused: false, error: 'Could not reach Quorel.' }, ['That did not work', 'Could not reach Quorel.'], ['Try again', 'Close']],
  ])('the phone sheet %j', (state, words, buttons) => {
    const host = document.createElement('div');
    sheet_view(host, { title: 'Store the security code — Travel', why: 'Why.', ...state }, { cancel: vi.fn(), retry: vi.fn() });
    const dialog = host.querySelector('[role="dialog"]') as HTMLElement;
    expect(dialog.getAttribute('aria-label')).toBe('Store the security code — Travel');
    for (const w of words) expect(dialog.textContent).toContain(w);
    expect(dialog.querySelector('.nbox')?.getAttribute('aria-label') ?? null).toBe(state.number && !state.refused ? 'The number is 42' : null);
    expect([...dialog.querySelectorAll('button')].map((b) => b.textContent)).toEqual(buttons);
  });
});
