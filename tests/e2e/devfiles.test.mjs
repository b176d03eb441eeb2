// The device vault's desktop reach: the clipboard copy with its timed clear,
// opened copies handed to the default application, and the start-up sweep.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { desktopTool, makeHome, sleep, startDouble, waitFor, withApp } from './support/harness.mjs';

const T = { timeout: 90_000 };

/** The CLIPBOARD selection as xclip reads it: null when nothing owns it. */
function clipboard(env, target) {
  const args = ['-selection', 'clipboard', '-o'];
  if (target) args.push('-t', target);
  const r = spawnSync('xclip', args, { env, encoding: 'utf8', timeout: 5000 });
  return r.status === 0 ? r.stdout : null;
}

test('a copied secret carries the history managers\' hint and is cleared after its delay', T, async () => {
  await withApp({}, async (app) => {
    const copied = await app.invoke('clipboard_copy_secret', { value: 'h\u00fcnter2-\u2603', clearAfterSeconds: 0 });
    assert.deepEqual(copied, { ok: true, value: null });
    const copiedAt = Date.now();
    assert.equal(clipboard(app.env), 'h\u00fcnter2-\u2603');
    const targets = clipboard(app.env, 'TARGETS').split('\n');
    assert.ok(targets.includes('x-kde-passwordManagerHint'), targets.join(' '));
    assert.ok(targets.includes('UTF8_STRING'), targets.join(' '));
    assert.equal(clipboard(app.env, 'x-kde-passwordManagerHint'), 'secret');
    // 0 is raised to the 5-second minimum: still there at 3 s, gone after.
    await sleep(3000 - (Date.now() - copiedAt));
    assert.equal(clipboard(app.env), 'h\u00fcnter2-\u2603');
    await waitFor('the clear', () => clipboard(app.env) === null, { timeout: 10_000, every: 200 });
    assert.ok(Date.now() - copiedAt >= 4900);
  });
});

test('a copy made elsewhere before the delay ends is left alone', T, async () => {
  await withApp({}, async (app) => {
    await app.invoke('clipboard_copy_secret', { value: 'the secret', clearAfterSeconds: 5 });
    const other = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], { env: app.env, stdio: ['pipe', 'ignore', 'ignore'] });
    try {
      other.stdin.end('something else');
      await waitFor('the other copy', () => clipboard(app.env) === 'something else', { timeout: 5000 });
      await sleep(7000);
      assert.equal(clipboard(app.env), 'something else');
    } finally {
      other.kill('SIGTERM');
    }
  });
});

// A stand-in default application that records what it was given and how
// the file and its folder were made.
function recordingOpener(home) {
  const bin = join(home.base, 'bin');
  const log = join(home.base, 'opened.jsonl');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh
printf '{"path":"%s","file":"%s","folder":"%s","text":"%s"}\\n' "$1" "$(stat -c %a "$1")" "$(stat -c %a "$(dirname "$1")")" "$(cat "$1")" >> '${log}'
`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { path: `${bin}:${process.env.PATH}`, log };
}

test('an opened copy reaches the default application private, and a lock empties open-files', T, async () => {
  const env = { ...process.env };
  const watcher = await startDouble(env, 'watcher');
  const home = makeHome();
  const opener = recordingOpener(home);
  try {
    await withApp({ home, extraEnv: { PATH: opener.path } }, async (app) => {
      const content = Buffer.from('plain copy').toString('base64');
      assert.deepEqual(await app.invoke('local_open_bytes', { name: 'report.txt', content }),
        { ok: false, failure: 'Unlock your vault to open this file.' });
      await app.invoke('agent_channel_lock_state', { unlocked: true, seconds: 600 });
      assert.deepEqual(await app.invoke('local_open_bytes', { name: 'report.txt', content }), { ok: true, value: null });
      const [seen] = readFileSync(opener.log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      assert.match(seen.path, new RegExp(`^${home.openFiles}/[0-9a-f]{16}/report\\.txt$`));
      assert.equal(seen.file, '600');
      assert.equal(seen.folder, '700');
      assert.equal(seen.text, 'plain copy');

      const reg = await waitFor('the tray registration', () => watcher.lines.find((l) => l.registered));
      desktopTool(app.env, 'click', reg.registered, 'Lock now');
      await app.waitForEvent('vidor-lock', 'manual');
      assert.equal(existsSync(home.openFiles), false);
    });
  } finally {
    watcher.stop();
    home.remove();
  }
});

test('the start-up sweep removes a sealed file that nothing names, and keeps the rest', T, async () => {
  const home = makeHome();
  try {
    const files = join(home.dirs.XDG_CONFIG_HOME, 'com.quorel.vidor', 'device-only-files');
    const setUp = await withApp({ home }, async (app) => {
      const item = await app.invoke('local_item_save', { item: { item_type: 'secure_note', title: 'Scans' } });
      const added = await app.invoke('local_file_add_bytes', {
        itemId: item.value.id, name: 'scan.pdf', content: Buffer.from('%PDF').toString('base64'),
      });
      assert.equal(added.ok, true, JSON.stringify(added));
      return { itemId: item.value.id, fileId: added.value.files[0].id };
    });
    const kept = readdirSync(files);
    assert.equal(kept.length, 1);
    const orphan = join(files, '0'.repeat(32));
    writeFileSync(orphan, 'left by a crash');
    writeFileSync(join(files, 'ABCDEF' + '0'.repeat(26)), 'not ours to judge');
    await withApp({ home }, async (app) => {
      await waitFor('the sweep', () => !existsSync(orphan));
      assert.deepEqual(readdirSync(files).sort(), ['ABCDEF' + '0'.repeat(26), kept[0]].sort());
      await app.invoke('agent_channel_lock_state', { unlocked: true, seconds: 60 });
      const exported = await app.invoke('local_file_export', { itemId: setUp.itemId, fileId: setUp.fileId, maxBytes: 100 });
      assert.deepEqual(exported, { ok: true, value: { name: 'scan.pdf', size: 4, content: Buffer.from('%PDF').toString('base64') } });
      // The keys in the order of their records, as the page sees them.
      const keys = (cmd, args) => app.page(`quorelShell.invoke(arguments[0], arguments[1]).then((v) => done(Object.keys(v)), (e) => done(String(e)))`, cmd, args);
      assert.deepEqual(await keys('local_file_export', { itemId: setUp.itemId, fileId: setUp.fileId, maxBytes: 100 }),
        ['name', 'size', 'content']);
      assert.deepEqual(await keys('local_cache_put', { itemId: 'srv-1', attachmentId: 'att-1', name: 'a.pdf', content: 'YQ==' }),
        ['item_id', 'attachment_id', 'name', 'size', 'cached_at']);
      assert.deepEqual(await keys('biometric_status', {}), ['available', 'kind', 'reason']);
      assert.equal(statSync(join(files, kept[0])).mode & 0o777, 0o600);
    });
  } finally {
    home.remove();
  }
});
