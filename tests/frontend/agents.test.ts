import { describe, expect, it } from 'vitest';
import {
  agentToolLines, agentsPage, answeredHere, authorizePage, bothNote, claudeCodeLine, claudeConnectText, connectedNames,
  installLinks, internetAgentText, keptInText, localLinks, manualEntry, nextRequest, notOffered, opensOnWeb, readAgentTools,
  readTap, remoteLinks, shellQuote, switchedText, useOneSignIn, whereOf, type AgentConfig,
} from '../../frontend/logic/agents';
import { ServerError } from '../../frontend/logic/server';

describe('agent tools', () => {
  it.each([
    [{ on: true, binary: '/usr/bin/q', kept_in: 'memory' }, { on: true, binary: '/usr/bin/q', kept_in: 'memory' }],
    [{ on: 'yes', binary: '/q', kept_in: 'memory' }, null],
    [{ on: false, kept_in: 'keychain' }, null],
    [[], null],
  ])('readAgentTools %j', (v, want) => {
    expect(readAgentTools(v)).toEqual(want);
  });

  it.each([
    ['/usr/bin/quorel-desktop', '/usr/bin/quorel-desktop'],
    ['a_b.c:d@e%f+g=h-i', 'a_b.c:d@e%f+g=h-i'],
    ['C:\\Program Files\\Quorel Vidor\\quorel-desktop.exe', '"C:\\\\Program Files\\\\Quorel Vidor\\\\quorel-desktop.exe"'],
    ['/opt/$HOME/"x"/`y`', '"/opt/\\$HOME/\\"x\\"/\\`y\\`"'],
    ['', '""'],
  ])('shellQuote %j', (s, want) => {
    expect(shellQuote(s)).toBe(want);
  });

  it('lists the command lines, the server ones only where server access is offered', () => {
    expect(agentToolLines('/opt/q v/q', false)).toEqual([
      { what: 'Claude Code (MCP)', command: 'claude mcp add quorel-vault -- "/opt/q v/q" mcp' },
      { what: 'Your signing keys', command: '"/opt/q v/q" sign --list' },
    ]);
    expect(agentToolLines('/q', true).map((l) => l.command)).toEqual([
      'claude mcp add quorel-vault -- /q mcp', '/q ssh --host HOST -- ssh USER@HOST',
      '/q ssh --sshsig -- git commit -S -m "message"', '/q sign --list',
    ]);
  });

  it('gives the manual entry, with the package name while the binary is unknown', () => {
    expect(manualEntry('code', undefined)).toBe('claude mcp add quorel-vault -- quorel-desktop mcp');
    expect(manualEntry('desktop', 'C:\\q.exe')).toBe('{\n  "quorel-vault": {\n    "command": "C:\\\\q.exe",\n    "args": [\n      "mcp"\n    ]\n  }\n}');
    expect(JSON.parse(manualEntry('desktop', 'C:\\q.exe'))).toEqual({ 'quorel-vault': { command: 'C:\\q.exe', args: ['mcp'] } });
    expect(keptInText('keychain')).toMatch(/login keychain/);
    expect(keptInText('memory')).toBe('This system keeps the agent sign-in for one run only.');
  });
});

describe('connected agents', () => {
  const cfg = (label: string, over: string, extra: Partial<AgentConfig> = {}): AgentConfig =>
    ({ agent: label.toLowerCase(), name: 'quorel-vault', label, path: `/p/${label}`, over, ...extra });

  it.each([
    [[], 'Claude Code, Cursor and VS Code use this one sign-in.'],
    [[cfg('Cursor', 'bridge')], 'Cursor uses this one sign-in.'],
    [[cfg('Cursor', 'bridge'), cfg('Cursor', 'bridge', { project: 'x' }), cfg('VS Code', 'bridge')], 'Cursor and VS Code use this one sign-in.'],
    [[cfg('Cursor', 'bridge'), cfg('Cursor', 'internet', { project: 'x' })], 'Claude Code, Cursor and VS Code use this one sign-in.'],
  ])('useOneSignIn %#', (configs, want) => {
    expect(useOneSignIn(configs)).toBe(want);
  });

  it('says what an internet agent lacks and what the switches did', () => {
    expect(internetAgentText(cfg('Cursor', 'internet', { project: 'shop' }), true)).toBe('Cursor (in shop) is connected over the internet — it can’t use Terminal or SSH.');
    expect(internetAgentText(cfg('Cursor', 'internet'), false)).toBe('Cursor is connected over the internet — it can’t use this computer’s own items.');
    expect(switchedText({ label: 'Cursor', backup: '/b/mcp.json.bak' })).toBe('Cursor now uses Quorel Vidor on this computer — restart Cursor to pick it up. The file as it was is kept at /b/mcp.json.bak.');
    expect(claudeConnectText({ label: 'Claude Code', path: '/h/.claude.json' })).toBe('Added Quorel Vidor to Claude Code (/h/.claude.json). Claude Code uses it from its next session.');
    expect(claudeConnectText({ already: true, label: 'Claude Code' })).toBe('Claude Code already uses Quorel Vidor on this computer. Nothing was changed.');
    expect(connectedNames([cfg('Cursor', 'bridge'), cfg('Cursor', 'bridge')])).toEqual(['Cursor']);
  });
});

// The install links read back the way agent_app_install reads them: Cursor's as a URL with a form query whose
// config is standard base64 of JSON, VS Code's as a strictly percent-encoded JSON query.
function readCursor(link: string) {
  const u = new URL(link);
  expect([u.protocol, u.host, u.pathname]).toEqual(['cursor:', 'anysphere.cursor-deeplink', '/mcp/install']);
  const q = new URLSearchParams(u.search);
  return { name: q.get('name'), config: JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(q.get('config')!), (c) => c.charCodeAt(0)))) };
}
function readVscode(link: string) {
  expect(link.startsWith('vscode:mcp/install?')).toBe(true);
  const query = link.slice('vscode:mcp/install?'.length);
  expect(query).not.toMatch(/%(?![0-9A-F]{2})|\+/);
  return JSON.parse(decodeURIComponent(query));
}
const plainAscii = (s: string) => /^[\x21-\x7e]+$/.test(s) && !/["<>`]/.test(s);

describe('install links', () => {
  const binary = 'C:\\Users\\Zoë Ärn\\Quorel Vidor\\quorel-desktop.exe';

  it('names this program as a local server', () => {
    const links = localLinks(binary);
    expect(readCursor(links.cursor)).toEqual({ name: 'quorel-vault', config: { command: binary, args: ['mcp'] } });
    expect(readVscode(links.vscode)).toEqual({ name: 'quorel-vault', type: 'stdio', command: binary, args: ['mcp'] });
    expect([links.cursor, links.vscode].every(plainAscii)).toBe(true);
  });

  it('names the remote server by its address', () => {
    const address = 'https://console.orbiline.example/mcp/credentials';
    const links = remoteLinks(address);
    expect(readCursor(links.cursor)).toEqual({ name: 'quorel-vault', config: { url: address } });
    expect(readVscode(links.vscode)).toEqual({ name: 'quorel-vault', type: 'http', url: address });
  });

  it('prefers the local server, and offers nothing without either', () => {
    const tools = { on: true, binary: '/q', kept_in: 'memory' };
    expect(installLinks(tools, 'https://x/mcp/credentials')).toEqual(localLinks('/q'));
    expect(installLinks(null, 'https://x/mcp/credentials')).toEqual(remoteLinks('https://x/mcp/credentials'));
    expect(installLinks({ ...tools, binary: '' }, undefined)).toBeNull();
  });
});

describe('authorization routing', () => {
  const me = 'dev-1';
  it.each([
    ['no where, no surface', {}, true],
    ['no where, answered on the web', { answer_on: { surface: 'web' } }, false],
    ['an unknown where counts as none', { where: 'phone', answer_on: { surface: 'web' } }, false],
    ['web', { where: 'web' }, false],
    ['device, naming no device', { where: 'device' }, true],
    ['device, this one', { where: 'device', device: { id: me } }, true],
    ['both, another device', { where: 'both', device: { id: 'dev-2', name: 'Laptop' } }, false],
    ['both, no device', { where: 'both' }, true],
    ['both, a device without id', { where: 'both', device: { id: '' } }, true],
  ])('answeredHere: %s', (_w, request, want) => {
    expect(answeredHere(request, me)).toBe(want);
  });

  it('picks the first request answered here and not opened yet', () => {
    const rs = [{ id: 'a', where: 'web' }, { id: 'b' }, { id: 'c', where: 'device', device: { id: me } }];
    expect(nextRequest(rs, me, new Set())?.id).toBe('b');
    expect(nextRequest(rs, me, ['b'])?.id).toBe('c');
    expect(nextRequest(rs, me, ['b', 'c'])).toBeUndefined();
  });

  it('has the notes and where the browser goes', () => {
    expect(whereOf({ where: 'both' })).toBe('both');
    expect(bothNote({ where: 'both' })).toMatch(/^You chose this computer and the web vault/);
    expect(bothNote({ where: 'device' })).toBeUndefined();
    expect([opensOnWeb({ status: 'approved', redirect_on: 'web' }), opensOnWeb({ status: 'approved', redirect_on: 'web', redirect_to: 'x' })]).toEqual([true, false]);
    const tier = { accountHost: 'https://account.test//', console: 'https://console.test' };
    expect(authorizePage(tier, 'a b&c')).toBe('https://account.test/account/agents/authorize?oauth_request_id=a%20b%26c');
    expect(authorizePage({ ...tier, accountHost: '' }, 'a&b')).toBe('https://console.test/dashboard/myprofile/vidor/authorize?oauth_request_id=a%26b');
    expect([agentsPage(tier), agentsPage({ ...tier, accountHost: '' })]).toEqual(['https://account.test/account/agents', 'https://console.test/account/agents']);
    expect(notOffered(new ServerError('not_enabled', 'x', 400))).toBe(true);
  });
});

describe('the tap banner', () => {
  it.each([
    [' Tap 42 on your Quorel Authenticator. (to send the key to db1) ', { number: 42, what: 'to send the key to db1' }],
    ['Tap 7 on your Quorel Authenticator.', { number: 7 }],
    ['Tap 4242 on your Quorel Authenticator.', {}],
    ['Approve on your phone.', {}],
  ])('readTap %j', (s, want) => {
    expect(readTap(s)).toEqual({ ...want, text: s.trim() });
  });
});
