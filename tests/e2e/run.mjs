// The window end-to-end suite: each test file runs under its own virtual X
// display and session bus (xvfb-run -a dbus-run-session), files in
// parallel (half as many at once as the machine has cores), tests of a file
// one after another. Results go to
// $QV_RESULTS_DIR as JUnit files; screenshots to <build>/test-output/e2e.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const results = process.env.QV_RESULTS_DIR ?? join(root, 'build/test-results');
mkdirSync(results, { recursive: true });
const only = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort();

const base = 200 + (process.pid % 300) * 3;
let failed = false;

function runFile(file, i) {
  const name = basename(file, '.test.mjs');
  const report = join(results, `e2e-${name}.xml`);
  rmSync(report, { force: true });
  const args = [
    '-a', '-n', String(base + i * 7), '-s', '-screen 0 1600x1000x24',
    'dbus-run-session', '--',
    process.execPath, '--test', '--test-concurrency=1',
    '--test-reporter=spec', '--test-reporter-destination=stdout',
    '--test-reporter=junit', `--test-reporter-destination=${report}`,
    join(here, file),
  ];
  return new Promise((res) => {
    const child = spawn('xvfb-run', args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_AT_BRIDGE: '1' } });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    child.on('exit', (code) => {
      // Keep the bus daemon's start-up chatter out of the report.
      const lines = out.split('\n').filter((l) => !/^dbus-daemon\[|Failed to set fd limit|^SpiRegistry/.test(l));
      console.log(`# ${file}\n${lines.join('\n')}`);
      if (code !== 0) failed = true;
      // A file that could not run at all still counts as a failure.
      if (code !== 0 && !existsSync(report))
        writeFileSync(join(results, `e2e-${name}.json`), JSON.stringify({ suite: `e2e-${name}`, passed: 0, failed: 1, skipped: 0 }));
      res();
    });
  });
}

// Each file runs a WebKit window with its own web process; more at once
// than the machine has cores for leaves pages so starved that WebDriver
// takes them for hung. QV_E2E_JOBS overrides.
const jobs = Math.max(1, Number(process.env.QV_E2E_JOBS) || Math.max(2, Math.floor(availableParallelism() / 2)));
let next = 0;
await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, async () => {
  for (let i = next++; i < files.length; i = next++) await runFile(files[i], i);
}));
process.exit(failed ? 1 : 0);
