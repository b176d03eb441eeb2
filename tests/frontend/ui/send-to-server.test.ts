// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { send_to_server_dialog, share_dialog } from '../../../frontend/screens/send-to-server';
import { readGrant } from '../../../frontend/logic/consent';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const tick = () => new Promise((r) => setTimeout(r, 0));

function open(logins: Record<string, { id: string; label: string }[]>, send = vi.fn(async () => ({ outcome: 'written', var: 'V', path: '/p', server: 's', sha256_prefix: 'ab12' }))) {
  const host = document.createElement('div');
  host.hidden = true;
  document.body.appendChild(host);
  const cb = { onClose: vi.fn(), onDone: vi.fn(), onFailed: vi.fn() };
  const handle = send_to_server_dialog(host, {
    title: 'Deploy token', servers: [{ id: 'srv_1', title: 'Build host' }, { id: 'srv_2', title: 'Web host' }],
    logins: async (id) => logins[id] ?? [],
  }, send as never, cb, errorText);
  const q = <T extends Element>(css: string) => host.querySelector(css) as T;
  const fill = async (server: string, path: string, variable: string) => {
    const s = q<HTMLSelectElement>('select[name=server]');
    s.value = server;
    s.dispatchEvent(new Event('change'));
    await tick();
    q<HTMLInputElement>('input[name=path]').value = path;
    q<HTMLInputElement>('input[name=var]').value = variable;
  };
  const press = async () => { [...host.querySelectorAll('button')].find((b) => b.textContent === 'Send')!.click(); await tick(); };
  return { host, handle, cb, send, q, fill, press, status: () => q('[role=alert]').textContent };
}

describe('send to a server', () => {
  it.each([
    ['no server', '', '/home/deploy/app/production.env', 'TOKEN', 'Choose the server.'],
    ['a .. segment', 'srv_1', '/etc/../passwd', 'TOKEN', 'The file is one absolute path of plain names, like /home/deploy/app/production.env.'],
    ['a variable starting with a digit', 'srv_1', '/home/deploy/.env', '1TOKEN', 'The variable is one name of letters, digits and _ (not starting with a digit), like QOR_LLM_TOKEN_ASK.'],
  ])('refuses %s before any phone request', async (_n, server, path, variable, problem) => {
    const d = open({});
    await d.fill(server, path, variable);
    await d.press();
    expect(d.status()).toBe(problem);
    expect(d.send).not.toHaveBeenCalled();
  });

  it('shows the login choice only for a server with two logins, and sends only the latest choice', async () => {
    const d = open({ srv_1: [{ id: 'l1', label: 'deploy' }], srv_2: [{ id: 'l2', label: 'web' }, { id: 'l3', label: 'root' }] });
    const loginField = () => d.q<HTMLSelectElement>('select[name=login]').closest('label') as HTMLElement;
    await d.fill('srv_2', '/home/deploy/.env', 'TOKEN');
    expect(loginField().hidden).toBe(false);
    await d.fill('srv_1', '/home/deploy/.env', 'TOKEN');
    expect(loginField().hidden).toBe(true);
    await d.press();
    expect(d.send).toHaveBeenCalledWith({ server: 'srv_1', path: '/home/deploy/.env', var: 'TOKEN', allow_agents: false });
    expect(d.cb.onDone).toHaveBeenCalledWith('Written: V in /p on s — file sha256 ab12…');
    expect(d.host.hidden).toBe(true);
  });

  it('a refusal of this build says “Not written: …”; taps fill the wait box only while it waits', async () => {
    let refuse!: (e: Error) => void;
    const d = open({}, vi.fn(() => new Promise((_ok, no) => { refuse = no; })) as never);
    d.handle.tap!('Tap 12 on your Quorel Authenticator.');
    expect(d.q<HTMLElement>('[data-send=approval]').hidden).toBe(true);
    await d.fill('srv_1', '/home/deploy/.env', 'TOKEN');
    await d.press();
    d.handle.tap!('Tap 12 on your Quorel Authenticator. (write TOKEN)');
    const wait = d.q<HTMLElement>('[data-send=approval]');
    expect(wait.hidden).toBe(false);
    expect(wait.querySelector('.nbox')!.getAttribute('aria-label')).toBe('The number is 12');
    expect(wait.textContent).toContain('To write TOKEN.');
    refuse(new Error('Sending a secret to a server is not in Quorel Vidor for Windows yet — use it from macOS or Linux for now.'));
    await tick();
    const said = 'Not written: Sending a secret to a server is not in Quorel Vidor for Windows yet — use it from macOS or Linux for now.';
    expect(d.status()).toBe(said);
    expect(d.cb.onFailed).toHaveBeenCalledWith(said);
    expect(d.host.hidden).toBe(false);
    d.handle.close();
    d.handle.tap!('Tap 13 on your Quorel Authenticator.');
    expect(d.host.childElementCount).toBe(0);
  });
});

describe('let an agent use it', () => {
  const grant = (id: string, name: string, items: string[]) => readGrant({ id, conditions: {}, client: { name }, items: items.map((item_id) => ({ item_id })) })!;

  it('an item every agent already holds shows only who uses it, and Close', () => {
    const host = document.createElement('div');
    share_dialog(host, { itemId: 'itm_1', title: 'Mail', itemType: 'login', grants: [grant('g1', 'Cursor', ['itm_1']), grant('g2', 'Claude', ['itm_1'])] },
      vi.fn(), { onClose: vi.fn(), onAsked: vi.fn() }, errorText);
    expect([...host.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Close']);
    expect(host.textContent).toContain('Cursor already uses it. Claude already uses it.');
  });

  it('asks the phone for the grant chosen and names the number to tap', async () => {
    const host = document.createElement('div');
    const ask = vi.fn(async () => ({ display_number: 37 }));
    share_dialog(host, { itemId: 'itm_1', title: 'Mail', itemType: 'secure_note', grants: [grant('g1', 'Cursor', []), grant('g2', '', ['x'])] },
      ask, { onClose: vi.fn(), onAsked: vi.fn() }, errorText);
    const buttons = [...host.querySelectorAll<HTMLButtonElement>('[data-share-agent]')];
    expect(buttons.map((b) => [b.dataset.shareAgent, b.textContent])).toEqual([['g1', 'Let Cursor use it'], ['g2', 'Let An agent use it']]);
    buttons[0].click();
    await tick();
    expect(ask).toHaveBeenCalledWith(expect.objectContaining({ id: 'g1' }));
    expect(host.querySelector('[role=alert]')!.textContent).toBe('Tap 37 on your Quorel Authenticator to let Cursor use “Mail”.');
    expect(buttons.every((b) => b.disabled)).toBe(true);
  });
});
