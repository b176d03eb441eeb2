import { describe, expect, it } from 'vitest';
import {
  accessStatusText, checkSendForm, periodLabel, readAccessRequests, readTerminalStatus, sendDoneText, sendOutcomeText,
  sendRequest, serverLogins, trustState, type ManagedServer,
} from '../../frontend/logic/server-access';

describe('access requests', () => {
  const ok = { request_id: 'r', item_id: 'i', status: 'pending', period_hours: 8 };
  it('reads the entries that keep the rules and drops the others', () => {
    const read = readAccessRequests({
      mine: [
        { ...ok, via: 'agent', server: 'db1', person: { user_id: 'u', name: 'Ann' }, reason: 'deploy', login: 'deploy' },
        { ...ok, status: 'waiting' }, { ...ok, period_hours: '8' }, { ...ok, server: 3 },
      ],
      to_decide: [{ ...ok, via: 'bot', person: { name: 'No id' } }],
    });
    expect(read?.mine).toEqual([{ request_id: 'r', item_id: 'i', server: 'db1', status: 'pending', period_hours: 8, via: 'agent',
      requested_at: '', expires_at: null, person: { user_id: 'u', name: 'Ann', email: null }, reason: 'deploy', login: 'deploy' }]);
    expect(read?.to_decide[0]).toMatchObject({ via: 'person', server: null });
    expect(read?.to_decide[0].person).toBeUndefined();
    expect(readAccessRequests({ mine: [] })).toBeNull();
  });

  it.each([[1, '1 hour'], [8, '8 hours'], [24, '1 day'], [2160, '90 days'], [36, '36 hours']])('periodLabel %d', (h, want) => {
    expect(periodLabel(h)).toBe(want);
  });

  it.each([
    [{ status: 'pending', expires_at: null }, 'Waiting for a manager'],
    [{ status: 'active', expires_at: null }, 'Approved'],
    [{ status: 'active', expires_at: 'soon' }, 'Approved'],
    [{ status: 'expired', expires_at: null }, 'Ended — its time passed'],
    [{ status: 'ended', expires_at: null }, 'Ended'],
  ])('accessStatusText %j', (r, want) => {
    expect(accessStatusText(r)).toBe(want);
  });

  it('gives an active request’s end as a date and time', () => {
    expect(accessStatusText({ status: 'active', expires_at: '2026-03-05T14:30:00Z' }, 'en-GB')).toMatch(/^Approved until 5 Mar 2026, \d\d:30$/);
  });
});

describe('the SSH terminal', () => {
  it('reads the status, defaulting the port and dropping broken entries', () => {
    const s = readTerminalStatus({
      on: true, line: 5,
      servers: [{ item_id: 'a', title: 'A', ssh_host: 'a', host: 'a.lan', asks_every_use: 'yes' }, { item_id: 'b', title: 'B', ssh_host: 'b', host: 'b', port: '22' }],
      managed: [{ item_id: 'm', title: 'M', ssh_host: 'm', status: 'installed', mode: 'root', jump: 1 }, { item_id: 'n', title: 'N', ssh_host: 'n', status: 'gone' }],
    });
    expect(s).toEqual({
      on: true, line: null,
      servers: [{ item_id: 'a', title: 'A', ssh_host: 'a', host: 'a.lan', port: 22, asks_every_use: false }],
      managed: [{ item_id: 'm', title: 'M', ssh_host: 'm', status: 'installed', reason: null, changed_at: null, jump: false }],
    });
    expect(readTerminalStatus({ line: 'x' })).toBeNull();
  });

  const m = (over: Partial<ManagedServer>): ManagedServer =>
    ({ item_id: 'm', title: 'M', ssh_host: 'm', status: null, reason: null, changed_at: null, jump: false, ...over });
  it.each([
    ['behind a jump host', m({ jump: true, status: 'installed' }), { pill: 'Not set up', action: null, button: null }],
    ['installed for its login', m({ status: 'installed', mode: 'user' }), { pill: 'Its login trusts Vidor', tone: 'ok', action: 'remove', mode: 'user' }],
    ['installed', m({ status: 'installed' }), { pill: 'Trusts Vidor', action: 'remove', button: 'Stop trusting', mode: 'sshd' }],
    ['failed with a reason', m({ status: 'failed', reason: 'sudo_refused' }),
      { pill: 'Not changed', tone: 'warn', action: 'install', note: 'The server’s login in your vault could not use sudo, so nothing changed.' }],
    ['failed for an unknown reason', m({ status: 'failed', reason: 'odd' }), { note: 'Nothing changed on the server.' }],
    ['removed', m({ status: 'removed' }), { pill: 'Not set up', action: 'install', second: 'Trust for its login only', note: null }],
  ])('trustState: %s', (_w, server, want) => {
    expect(trustState(server)).toMatchObject(want);
  });
});

describe('sending a secret to a server', () => {
  const form = { server: 's1', path: '/home/deploy/.env', var: 'QOR_TOKEN' };
  it.each([
    ['a good form', {}, null],
    ['no server', { server: '' }, 'Choose the server.'],
    ['a parent name', { path: '/etc/../passwd' }, /^The file is one absolute path/],
    ['a dot name', { path: '/etc/./x' }, /^The file/],
    ['a relative path', { path: 'app/.env' }, /^The file/],
    ['a double slash', { path: '/app//.env' }, /^The file/],
    ['a trailing slash', { path: '/app/' }, /^The file/],
    ['a space', { path: '/my app/.env' }, /^The file/],
    ['too long', { path: '/' + 'a'.repeat(512) }, /^The file/],
    ['a variable starting with a digit', { var: '1X' }, /^The variable/],
    ['a variable of 129 letters', { var: 'A'.repeat(129) }, /^The variable/],
    ['an upper-case owner', { owner: 'Deploy' }, 'The owner is a login name (lower-case letters, digits, _ . -).'],
    ['a good owner', { owner: 'www-data' }, null],
  ])('checkSendForm: %s', (_w, over, want) => {
    const got = checkSendForm({ ...form, ...over });
    if (want instanceof RegExp) expect(got).toMatch(want); else expect(got).toBe(want);
  });

  it('builds the request with only the options given', () => {
    expect(sendRequest({ id: 'sec' }, { ...form, owner: '', login_id: '' }, 'sess')).toEqual({ secret: 'sec', server: 's1', path: '/home/deploy/.env', var: 'QOR_TOKEN', session: 'sess' });
    expect(sendRequest({ id: 'sec' }, { ...form, owner: 'deploy', allow_agents: true, login_id: 'l1' }, 'sess'))
      .toMatchObject({ owner: 'deploy', allow_agent_days: 7, login_id: 'l1' });
  });

  it('offers the logins of the first ssh service and those for no service', () => {
    const fields = { services: [{ protocol: 'https' }, { protocol: 'ssh', port: '2222' }, { protocol: 'ssh' }] };
    const logins = [
      { id: 'a', label: 'Deploy', username: 'deploy' }, { id: 'b', username: 'root', service: 1 },
      { id: 'c', service: 0 }, { id: 'd', service: 2 }, { id: '', username: 'nobody' },
    ];
    expect(serverLogins(fields, logins)).toEqual([{ id: 'a', label: 'Deploy' }, { id: 'b', label: 'root' }]);
    expect(serverLogins({ services: [{ protocol: 'https' }] }, logins).map((l) => l.id)).toEqual(['a']);
  });

  it.each([
    [{ outcome: 'written', length: 40, sha256_prefix: 'ab12cd' },
      'Written: QOR_TOKEN in /srv/.env on db1 (via bastion) — 40 characters, file sha256 ab12cd…', 'Written: QOR_TOKEN in /srv/.env on db1 (via bastion) — file sha256 ab12cd…'],
    [{ outcome: 'unchanged' }, 'Already there: QOR_TOKEN in /srv/.env on db1 (via bastion) holds this secret, so the file is unchanged.',
      'Already there: QOR_TOKEN in /srv/.env on db1 (via bastion) holds this secret.'],
  ])('outcome texts %#', (o, outcome, done) => {
    const full = { var: 'QOR_TOKEN', path: '/srv/.env', server: 'db1', via: 'bastion', ...o };
    expect([sendOutcomeText(full), sendDoneText(full)]).toEqual([outcome, done]);
  });

  it('says what was not written', () => {
    expect(sendOutcomeText({ outcome: 'refused', var: 'X', path: '/x', server: 's', note: 'the file is not yours.' })).toBe('Not written: the file is not yours.');
    expect(sendOutcomeText({ outcome: 'refused', var: 'X', path: '/x', server: 's' })).toBe('Not written: the file is unchanged.');
  });
});
