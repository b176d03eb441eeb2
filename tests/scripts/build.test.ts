// The start-up path of scripts/run.sh: a second build with nothing changed
// neither rebuilds the front end, nor configures again, nor compresses the
// embedded assets again; a change to what a step reads runs that step.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const root = resolve(__dirname, '../..');
let tree: string;

afterEach(() => rmSync(tree, { recursive: true, force: true }));

// A tree with the real build script, a front-end build that notes each run,
// and a cmake on PATH that notes its arguments.
function makeTree() {
  tree = mkdtempSync(join(tmpdir(), 'qv-build-'));
  mkdirSync(join(tree, 'scripts'));
  copyFileSync(join(root, 'scripts/build.sh'), join(tree, 'scripts/build.sh'));
  mkdirSync(join(tree, 'frontend/logic'), { recursive: true });
  writeFileSync(join(tree, 'frontend/logic/a.ts'), 'export const a = 1;\n');
  writeFileSync(join(tree, 'front.mjs'), `import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
mkdirSync('frontend/dist', { recursive: true });
writeFileSync('frontend/dist/index.html', '<!doctype html>');
appendFileSync('log', 'front\\n');\n`);
  writeFileSync(join(tree, 'package.json'), JSON.stringify({ scripts: { build: 'node front.mjs' } }));
  writeFileSync(join(tree, 'package-lock.json'), '{}');
  writeFileSync(join(tree, 'vite.config.ts'), '');
  writeFileSync(join(tree, 'CMakePresets.json'), '{}');
  mkdirSync(join(tree, 'bin'));
  writeFileSync(join(tree, 'bin/cmake'), `#!/bin/sh
echo "cmake $1" >> log
if [ "$1" = --preset ]; then mkdir -p "build/$2"; touch "build/$2/CMakeCache.txt"; fi\n`);
  chmodSync(join(tree, 'bin/cmake'), 0o755);
  ageOutputs();
}

function build(): string[] {
  writeFileSync(join(tree, 'log'), '');
  execFileSync('bash', ['scripts/build.sh', 'debug', 'quorel-desktop'], {
    cwd: tree, env: { ...process.env, PATH: `${join(tree, 'bin')}:${process.env.PATH}` }, stdio: 'pipe',
  });
  ageOutputs();
  return readFileSync(join(tree, 'log'), 'utf8').split('\n').filter(Boolean);
}

// Sets every file back, and what the build made (the front end's folder
// changed when its output folder was made) less far, so that only a file
// touched afterwards is newer than what was made.
function ageOutputs() {
  const long = new Date(Date.now() - 120_000);
  for (const entry of readdirSync(tree, { recursive: true }) as string[]) utimesSync(join(tree, entry), long, long);
  const past = new Date(Date.now() - 60_000);
  for (const made of ['frontend', 'frontend/dist/index.html', 'build/debug/CMakeCache.txt']) {
    try { utimesSync(join(tree, made), past, past); } catch { /* not made */ }
  }
}

function touch(path: string) {
  const now = new Date();
  utimesSync(join(tree, path), now, now);
}

describe('scripts/build.sh', () => {
  it('runs each step only when what it reads changed', () => {
    makeTree();
    expect(build()).toEqual(['front', 'cmake --preset', 'cmake --build']);
    expect(build()).toEqual(['cmake --build']);

    touch('frontend/logic/a.ts');
    expect(build()).toEqual(['front', 'cmake --build']);
    touch('package-lock.json');
    expect(build()).toEqual(['front', 'cmake --build']);
    touch('CMakePresets.json');
    expect(build()).toEqual(['cmake --preset', 'cmake --build']);
  });

  it('builds the front end again when a source is removed or the built page is missing', () => {
    makeTree();
    build();
    writeFileSync(join(tree, 'frontend/logic/b.ts'), '');
    build();
    rmSync(join(tree, 'frontend/logic/b.ts'));
    expect(build()).toContain('front');
    rmSync(join(tree, 'frontend/dist/index.html'));
    expect(build()).toContain('front');
  });
});

describe('scripts/embed-assets.mjs', () => {
  it('writes the table once for the same inputs and again when one changes', () => {
    tree = mkdtempSync(join(tmpdir(), 'qv-embed-'));
    const dist = join(tree, 'dist');
    mkdirSync(join(dist, 'assets'), { recursive: true });
    const files: Record<string, string> = {
      'index.html': '<!doctype html><script type="module" src="/assets/index-a.js"></script>',
      'assets/index-a.js': 'console.log(1);', 'assets/index-a.css': 'p{}', 'assets/Inter-a.woff2': 'font',
    };
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dist, name), text);
    const icon = join(root, 'src/app/icons/quorel-32.png');
    const out = join(tree, 'embedded_assets.cpp');
    const embed = () => execFileSync(process.execPath, [join(root, 'scripts/embed-assets.mjs'), dist, icon, out], { stdio: 'pipe' });

    embed();
    const first = readFileSync(out, 'utf8');
    const past = new Date(Date.now() - 60_000);
    utimesSync(out, past, past);
    embed();
    expect(Math.abs(statSync(out).mtimeMs - past.getTime())).toBeLessThan(1);

    writeFileSync(join(dist, 'assets/index-a.js'), 'console.log(2);');
    embed();
    const second = readFileSync(out, 'utf8');
    expect(second).not.toBe(first);
    expect(second).toContain(`'sha256-${execFileSync('openssl', ['dgst', '-sha256', '-binary', join(dist, 'assets/index-a.js')]).toString('base64')}'`);
  });
});
