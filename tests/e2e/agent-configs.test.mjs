// The AI agents' configuration files through the real window: the entries
// the agents screen lists, and the files the app writes, read back with the
// same JSON reader the agents use.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { appBinary, makeHome, withApp } from './support/harness.mjs';
import { agentFiles as files, agentFixture as fixture, putAgentFixtures as putFixtures, putFile as put } from './support/agents.mjs';

const T = { timeout: 90_000 };

test('agent_configs lists the internet and bridge entries of the home\'s agents, records in their order', T, async () => {
  await withApp({ before: putFixtures }, async (app, home) => {
    const f = files(home);
    const listed = await app.invoke('agent_configs');
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const row = (agent, label, project, name, over) => ({ agent, label, path: f[agent], project, name, over });
    assert.deepEqual(listed.value, [
      row('code', 'Claude Code', null, 'orbiline', 'internet'),
      row('code', 'Claude Code', '/home/elodie/src/infra', 'creds', 'bridge'),
      row('code', 'Claude Code', '/home/elodie/src/shop', 'vault', 'internet'),
      row('cursor', 'Cursor', null, 'quorel-vault', 'internet'),
      row('vscode', 'VS Code', null, 'vidor', 'internet'),
      row('desktop', 'Claude Desktop', null, 'quorel', 'internet'),
    ]);

    // The records' keys as the front end iterates them, in the page itself.
    const keys = await app.page(`
      Promise.all([
        quorelShell.invoke('agent_configs', {}).then((rows) => Object.keys(rows[0])),
        quorelShell.invoke('claude_apps', {}).then((rows) => Object.keys(rows[0])),
        quorelShell.invoke('claude_connect', { kind: 'desktop' }).then(Object.keys),
        quorelShell.invoke('agent_config_switch', { ask: { agent: 'cursor', name: 'quorel-vault' } }).then(Object.keys),
        quorelShell.invoke('agent_tools_get', {}).then(Object.keys),
      ]).then(done, (e) => done(String(e)));`);
    assert.deepEqual(keys, [
      ['agent', 'label', 'path', 'project', 'name', 'over'],
      ['kind', 'label', 'path', 'connected'],
      ['kind', 'label', 'path', 'entry', 'backup', 'already', 'replaced'],
      ['agent', 'label', 'path', 'backup'],
      ['on', 'binary', 'kept_in'],
    ]);
  });
});

test('claude_connect and agent_config_switch write files the agents can read', T, async () => {
  await withApp({ before: putFixtures }, async (app, home) => {
    const f = files(home);
    const exe = realpathSync(appBinary);
    const original = readFileSync(f.code, 'utf8');

    const connected = await app.invoke('claude_connect', { kind: 'code' });
    assert.equal(connected.ok, true, JSON.stringify(connected));
    assert.equal(connected.value.already, false);
    assert.ok(connected.value.backup.startsWith(`${f.code}.quorel-backup-`), connected.value.backup);
    assert.match(connected.value.backup, /-\d+$/);
    assert.equal(readFileSync(connected.value.backup, 'utf8'), original);
    assert.deepEqual(JSON.parse(connected.value.entry), { 'quorel-vault': { args: ['mcp'], command: exe, type: 'stdio' } });

    const text = readFileSync(f.code, 'utf8');
    const written = JSON.parse(text);
    const before = JSON.parse(original);
    assert.deepEqual(written.mcpServers['quorel-vault'], { args: ['mcp'], command: exe, type: 'stdio' });
    delete written.mcpServers['quorel-vault'];
    assert.deepEqual(written, before, 'every other value as it was');
    // Numbers that a double would round keep their digits in the text.
    assert.match(text, /"sessionCounter": 123456789012345678901234567890,/);
    assert.match(text, /"theme-command": 1e3\n/);
    assert.ok(text.endsWith('}\n'));

    const apps = await app.invoke('claude_apps');
    assert.deepEqual(apps.value.map((a) => [a.kind, a.connected]), [['code', true], ['desktop', false]]);
    const again = await app.invoke('claude_connect', { kind: 'code' });
    assert.equal(again.value.already, true);

    const switched = await app.invoke('agent_config_switch', { ask: { agent: 'vscode', name: 'vidor' } });
    assert.equal(switched.ok, true, JSON.stringify(switched));
    const vscode = JSON.parse(readFileSync(f.vscode, 'utf8'));
    assert.deepEqual(vscode.servers.vidor, { args: ['mcp'], command: exe, type: 'stdio' });
    assert.deepEqual(vscode.inputs, JSON.parse(fixture('vscode-mcp.json')).inputs);

    // A file with comments is left alone, and the answer says so.
    const commented = `// mine\n${fixture('cursor-mcp.json')}`;
    put(f.cursor, commented);
    const refused = await app.invoke('agent_config_switch', { ask: { agent: 'cursor', name: 'quorel-vault' } });
    assert.deepEqual(refused, { ok: false, failure: "Cursor's settings could not be read, so nothing was changed." });
    assert.equal(readFileSync(f.cursor, 'utf8'), commented);
    assert.deepEqual(readdirSync(dirname(f.cursor)), ['mcp.json']);
  });
});

test('agent_app_install hands only this vault\'s install links to the system', T, async () => {
  const home = makeHome();
  const bin = join(home.base, 'bin');
  const log = join(home.base, 'opened.txt');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  try {
    await withApp({ home, extraEnv: { PATH: `${bin}:${process.env.PATH}` } }, async (app) => {
      const entry = { name: 'quorel-vault', type: 'http', url: 'https://api.orbiline.test/mcp/credentials' };
      const href = `vscode:mcp/install?${encodeURIComponent(JSON.stringify(entry))}`;
      assert.deepEqual(await app.invoke('agent_app_install', { href }), { ok: true, value: null });
      const foreign = `vscode:mcp/install?${encodeURIComponent(JSON.stringify({ ...entry, url: 'https://evil.example/mcp/credentials' }))}`;
      assert.deepEqual(await app.invoke('agent_app_install', { href: foreign }),
        { ok: false, failure: 'That is not an install link for this vault.' });
      assert.equal(readFileSync(log, 'utf8'), `${href}\n`);
    });
  } finally {
    home.remove();
  }
});
